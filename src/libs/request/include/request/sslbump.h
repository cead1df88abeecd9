#pragma once

#include <cstdint>

namespace br {

struct policy;

// What Squid is told about bumping a CONNECT tunnel.
namespace ssl_bump_header {
inline constexpr const char* decision = "X-SSL-Bump";
inline constexpr const char* reason = "X-SSL-Bump-Reason";
inline constexpr const char* force = "force";
inline constexpr const char* skip = "skip";
inline constexpr const char* disabled_in_policy = "disabled_in_policy";
inline constexpr const char* nobump_category = "nobump_category";
} // namespace ssl_bump_header

// A policy's SSL-bump settings.
struct sslbump {
    bool sslbump = false;
    std::int32_t tunnel_block = 0;
    std::uint64_t non_bumped_categories = 0;
    // 0 no decisions, 1 force on blocks and skip by policy or category,
    // 2 force on blocks only.
    std::int32_t bump_mode = 0;
};

sslbump make_sslbump(const policy& p);

} // namespace br
