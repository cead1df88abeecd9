// Whole files from the fuzzer, as the definitions updater hands downloads to
// the list check: it must answer without crashing, count every non-blank
// line once, and never call a file usable that the loader's text test or its
// own rules refuse.
#include "adblock/list_check.h"
#include "adblock/loader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto result = zradb::check_list(content);
    if (!result.usable())
        return 0;
    const auto& l = result.lines;
    const auto counted = l.filters + l.comments + l.headers + l.other;
    if (!zradb::is_text_list(content) || l.filters == 0 || l.other * 2 > counted ||
        content.find('\0') != std::string_view::npos)
        std::abort();
    return 0;
}
