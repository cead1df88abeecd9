#include "module_names.h"

#include "engines/category_mapper.h"

#include <array>
#include <set>
#include <utility>

namespace history::detail {

const char* module_name(std::uint64_t module)
{
    static constexpr std::array<std::pair<std::uint64_t, const char*>, 23> names = {{
        {0x2, "none"},
        {0x4, "adblock"},
        {0x8, "privacy"},
        {0x10, "heuristics"},
        {0x20, "iwf"},
        {0x40, "safe_search"},
        {0x80, "enforce_safety_mode"},
        {0x100, "phrases"},
        {0x200, "adult_image"},
        {0x400, "categories"},
        {0x800, "custom_categories"},
        {0x1000, "sanitation"},
        {0x2000, "content_type"},
        {0x4000, "charset"},
        {0x8000, "encoding"},
        {0x10000, "filename"},
        {0x20000, "filetype"},
        {0x40000, "filesize"},
        {0x80000, "apps"},
        {0x100000, "skip_sslbump"},
        {0x200000, "dynamic_categories"},
        {0x400000, "ctiru"},
        {0x800000, "youtube_guard"},
    }};
    for (const auto& [bit, name] : names) {
        if (bit == module) {
            return name;
        }
    }
    return "unknown";
}

std::string category_names(std::uint64_t mask)
{
    std::set<std::string> names;
    categories::mapper{}.unmap_subscription(mask, names);
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ',';
        }
        out += name;
    }
    return out;
}

} // namespace history::detail
