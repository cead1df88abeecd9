#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace br {

// An IPv6 address as the 16 bytes in network order plus the scope id of a
// zone suffix; ordered by the bytes, then by the scope id.
struct ipv6_address {
    std::array<std::uint8_t, 16> bytes{};
    std::uint64_t scope_id = 0;

    friend auto operator<=>(const ipv6_address&, const ipv6_address&) = default;
    friend bool operator==(const ipv6_address&, const ipv6_address&) = default;
};

} // namespace br
