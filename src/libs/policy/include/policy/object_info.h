#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace br {

// One bit per check that can decide a transaction; the same values make up
// the activity mask of the monitor settings.
enum class module_type : std::int32_t {
    none = 0x2,
    adblock = 0x4,
    privacy = 0x8,
    heuristics = 0x10,
    iwf = 0x20,
    safe_search = 0x40,
    enforce_safety_mode = 0x80,
    phrases = 0x100,
    adult_image = 0x200,
    categories = 0x400,
    custom_categories = 0x800,
    sanitation = 0x1000,
    content_type = 0x2000,
    charset = 0x4000,
    encoding = 0x8000,
    filename = 0x10000,
    filetype = 0x20000,
    filesize = 0x40000,
    apps = 0x80000,
    skip_sslbump = 0x100000,
    dynamic_categories = 0x200000,
    ctiru = 0x400000,
    youtube_guard = 0x800000,
};

inline const char* module_type_name(module_type m)
{
    switch (m) {
    case module_type::none:
        return "none";
    case module_type::adblock:
        return "adblock";
    case module_type::privacy:
        return "privacy";
    case module_type::heuristics:
        return "heuristics";
    case module_type::iwf:
        return "iwf";
    case module_type::safe_search:
        return "safe_search";
    case module_type::enforce_safety_mode:
        return "enforce_safety_mode";
    case module_type::phrases:
        return "phrases";
    case module_type::adult_image:
        return "adult_image";
    case module_type::categories:
        return "categories";
    case module_type::custom_categories:
        return "custom_categories";
    case module_type::sanitation:
        return "sanitation";
    case module_type::content_type:
        return "content_type";
    case module_type::charset:
        return "charset";
    case module_type::encoding:
        return "encoding";
    case module_type::filename:
        return "filename";
    case module_type::filetype:
        return "filetype";
    case module_type::filesize:
        return "filesize";
    case module_type::apps:
        return "apps";
    case module_type::skip_sslbump:
        return "skip_sslbump";
    case module_type::dynamic_categories:
        return "dynamic_categories";
    case module_type::ctiru:
        return "ctiru";
    case module_type::youtube_guard:
        return "youtube_guard";
    }
    return "unknown";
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
