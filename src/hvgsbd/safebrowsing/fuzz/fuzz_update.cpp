// List-update answers come from the network and database files from disk:
// applying the one and parsing the other must never crash, and an applied
// list must stay sorted.
#include "safebrowsing/database.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    safebrowsing::Database::Parse(text);
    auto document = common::ParseJson(text);
    if (document.error)
        return 0;
    safebrowsing::Database db;
    db.Subscribe({{1, 6, 1}});
    // A refused answer leaves the lists as they were, which are checked all the same.
    static_cast<void>(db.Apply(document.value));
    for (const auto& [list, content] : db.Lists())
        if (!std::is_sorted(content.prefixes.begin(), content.prefixes.end()))
            std::abort();
    return 0;
}
