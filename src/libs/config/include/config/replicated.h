#pragma once

#include "policy/policy.h"

#include <cstdint>
#include <map>
#include <string>

namespace cfg {

// Settings that every policy carries a copy of; lives only while a
// configuration is loaded.
struct replicated {
    std::int32_t tunnel_block = 0; // replaced per policy
    std::uint64_t non_bumped_categories = 0;
    std::int32_t bump_mode = 0;
    std::map<std::string, std::int64_t> recategorized_domains; // lower-case domain -> mask
    bool hide_tags = true;
    bool scan_external_links = false;
    bool replace_with_image = true;
    bool apply_replace_heuristics = true;
    bool mangle_id = false;
    bool mangle_class = false;
    std::uint64_t trusted_categories = 0;
    br::response_options response_options;
    std::uint64_t youtube_daemon_port = 18891;
    bool youtube_verbose = false;
};

} // namespace cfg
