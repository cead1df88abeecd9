// Feeds arbitrary bytes to the event-file decoder; whatever it accepts is
// turned into records and access-log lines, each of which must stay one line.
// The same bytes read in pieces (sizes taken from the input) must give the
// same events or the same error.
#include "monitoring/event.h"
#include "monitoring/surfing_record.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    monitoring::ArrayOfEvents events;
    const auto error = events.UnmarshalJSON(input);

    std::size_t at = 0, turn = 0;
    const monitoring::EventByteSource source = [&](char* into, std::size_t room) {
        const std::size_t step = size == 0 ? 1 : 1 + data[turn++ % size] % 7;
        const std::size_t n = std::min({room, step, size - at});
        std::copy_n(input.data() + at, n, into);
        at += n;
        return common::Result<std::size_t>(n);
    };
    std::vector<monitoring::MonitoringEvent> streamed;
    monitoring::EventStreamHandlers handlers;
    handlers.List = [&](std::size_t) { streamed.clear(); };
    handlers.Event = [&](std::size_t, monitoring::MonitoringEvent& event) { streamed.push_back(event); };
    const auto stream_error = monitoring::DecodeEventStream(source, handlers);
    if (stream_error.message() != error.message() || (!error && streamed != events.Events))
        std::abort();
    if (error)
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
