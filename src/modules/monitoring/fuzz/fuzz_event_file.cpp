// Feeds arbitrary bytes to the event-file decoder; whatever it accepts is
// turned into records and access-log lines, each of which must stay one line.
#include "monitoring/event.h"
#include "monitoring/surfing_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    monitoring::ArrayOfEvents events;
    if (events.UnmarshalJSON(input))
        return 0;
    for (const auto& event : events.Events) {
        monitoring::SurfingRecord record;
        record.Init(event, "fuzz", false);
        const auto line = record.ToLogString(true, true);
        if (line.empty() || line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos)
            std::abort();
    }
    return 0;
}
