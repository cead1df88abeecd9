#pragma once

#include <chrono>
#include <string>

namespace monitoring {

// The time since `start` for the stores' debug lines: "1.5s", "12.3ms" or "840µs".
inline std::string since(std::chrono::steady_clock::time_point start)
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (us.count() >= 1000000)
        return std::to_string(double(us.count()) / 1e6) + "s";
    if (us.count() >= 1000)
        return std::to_string(double(us.count()) / 1e3) + "ms";
    return std::to_string(us.count()) + "µs";
}

} // namespace monitoring
