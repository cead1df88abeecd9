#pragma once

#include <cstdint>

namespace utility {

// Millisecond stopwatch of one filter check. It reads a monotonic clock, so
// setting the system clock during a check cannot distort the figure.
class timing {
public:
    static constexpr std::int64_t cap_ms = 3600000; // one hour

    timing();

    // Whole milliseconds since construction, at most `cap_ms`.
    std::int64_t milliseconds() const;

    // The rule behind `milliseconds`, over microsecond readings of the clock.
    static std::int64_t elapsed_ms(std::int64_t start_us, std::int64_t now_us);

private:
    static std::int64_t now_us();

    std::int64_t start_;
};

} // namespace utility
