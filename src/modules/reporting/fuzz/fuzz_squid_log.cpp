// Squid access-log lines of any shape: the line reader, the host of the URL
// and the user-name decoding, line by line as the import feeds them.
#include "reporting/squid_log.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto end = input.find('\n');
        const auto line = input.substr(0, end);
        reporting::SquidLogLine parsed;
        if (reporting::ParseSquidLogLine(line, parsed)) {
            (void)reporting::SquidUrlHost(parsed.url);
            (void)reporting::SquidUserName(parsed.user);
        }
        (void)reporting::SquidUrlHost(line);
        if (end == std::string_view::npos)
            break;
        input.remove_prefix(end + 1);
    }
    return 0;
}
