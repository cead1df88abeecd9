// Cache-manager replies of any shape: every page reader and the encoder.
#include "squid_client/squid_client.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, command] : squid_client::SupportedCommands())
        (void)squid_client::Encode(squid_client::Parse(*command, reply));
    return 0;
}
