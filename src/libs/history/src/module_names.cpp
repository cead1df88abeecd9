/*
 * Turns numeric fields of an event into names for its text form, using the module table and the
 * category mapper.
 */
#include "module_names.h"

#include "engines/category_mapper.h"
#include "module_table/modules.h"

#include <set>

namespace history::detail {

const char* module_name(std::uint64_t module)
{
    const auto* row = module_table::find(static_cast<std::int64_t>(module));
    // The table's names are literals, so their data is terminated.
    return row != nullptr ? row->filter_name.data() : "unknown";
}

std::string category_names(std::uint64_t mask)
{
    // The set sorts the names and drops repeats before they are joined.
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
