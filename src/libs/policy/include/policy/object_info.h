#pragma once

#include "module_table/modules.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace br {

// One bit per check that can decide a transaction; the same values make up
// the activity mask of the monitor settings. The values and names come from
// the module table.
#define HV_MODULE_ENUMERATOR(id, bit, log_name) id = bit,
enum class module_type : std::int32_t { HV_MODULE_TABLE(HV_MODULE_ENUMERATOR) };
#undef HV_MODULE_ENUMERATOR

inline const char* module_type_name(module_type m)
{
    const auto* row = module_table::find(static_cast<std::int64_t>(m));
    // The table's names are literals, so their data is terminated.
    return row != nullptr ? row->filter_name.data() : "unknown";
}

inline std::ostream& operator<<(std::ostream& out, const module_type& m)
{
    return out << module_type_name(m);
}

// Which check decided a transaction, and why.
struct scan_info {
    module_type module = module_type::none;
    std::uint64_t duration = 0; // milliseconds the deciding check took
    std::string result_text;
    std::string result_details;
    std::string debug_text; // shown on block pages only, never stored
};

// The per-transaction record: the ICAP layer creates a fresh one for every
// transaction and fills the identity; the policy engine fills the rest.
struct object_info {
    std::uint64_t incident_id = 0;
    std::string user_name;
    std::string user_ip;
    std::uint64_t categories = 0; // one bit per category
    bool trusted = false;
    std::uint64_t scan_flags = 63; // 1 adult, 2 categories, 4 file, 8 adblock, 16 privacy, 32 http
    std::uint64_t timing = 0;      // milliseconds spent in the last processor call
    ::br::scan_info scan_info;
};

} // namespace br
