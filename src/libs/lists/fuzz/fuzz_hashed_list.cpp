// Feeds arbitrary bytes to the hashed-list reader as one list file (or two,
// split at the input's middle); a file it accepts is then matched against
// texts taken from the input.
#include "lists/hashed_list.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool two_files = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<blacklist::source> sources;
    if (two_files) {
        sources.push_back({"first", std::make_unique<std::istringstream>(bytes.substr(0, bytes.size() / 2))});
        sources.push_back({"second", std::make_unique<std::istringstream>(bytes.substr(bytes.size() / 2))});
    } else {
        sources.push_back({"only", std::make_unique<std::istringstream>(bytes)});
    }
    std::shared_ptr<blacklist::imatcher> matcher;
    try {
        matcher =
            blacklist::matcher_factory::get_matcher(std::make_shared<blacklist::loader>(std::move(sources)));
    } catch (const std::exception&) {
        return 0;
    }
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, bytes.size() / 3, bytes.size()}) {
        const auto outcome = matcher->match(std::string_view(bytes).substr(0, length));
        if (outcome.found != !outcome.digest.empty() || (outcome.found && outcome.digest.size() != 64)) {
            __builtin_trap();
        }
    }
    return 0;
}
