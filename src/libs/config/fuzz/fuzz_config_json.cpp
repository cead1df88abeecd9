// Any bytes given as a configuration file must end in a value or in one of
// the model's messages, never in a crash or a hang.
#include "config/json.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto o = cfg::json::object::from_string(text);
        (void)o.serialize();
    } catch (const std::runtime_error&) {
    }
    try {
        const auto a = cfg::json::array::from_string(text);
        for (const auto& v : a)
            (void)v.serialize();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
