/*
 * Measures elapsed time in whole milliseconds on a steady clock, which changes of the system time
 * do not affect, and keeps the result between 0 and cap_ms.
 */
#include "classifiers/timing.h"

#include <chrono>
#include <limits>

namespace utility {

namespace {

constexpr std::int64_t minus_infinity = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t plus_infinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t not_a_time = plus_infinity - 1;

} // namespace

timing::timing() : start_(now_us()) {}

std::int64_t timing::now_us()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

std::int64_t timing::milliseconds() const
{
    return elapsed_ms(start_, now_us());
}

std::int64_t timing::elapsed_ms(std::int64_t start_us, std::int64_t now_us)
{
    // Tested before the sentinels, so two equal sentinels give 0 and not the cap.
    if (now_us <= start_us) {
        return 0;
    }
    if (start_us == minus_infinity || start_us == not_a_time || now_us == not_a_time ||
        now_us == plus_infinity) {
        return cap_ms;
    }
    // The difference may exceed the 64-bit range only with such sentinels,
    // which are handled above; it is positive here.
    const std::uint64_t diff = static_cast<std::uint64_t>(now_us) - static_cast<std::uint64_t>(start_us);
    // Rounds down: 1999 microseconds give 1. The unsigned subtraction above cannot overflow as a
    // signed one could.
    const std::uint64_t ms = diff / 1000;
    return ms > static_cast<std::uint64_t>(cap_ms) ? cap_ms : static_cast<std::int64_t>(ms);
}

} // namespace utility
