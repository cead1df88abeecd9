#pragma once

// Small steps shared by the RESPMOD states.

#include "connection.h"
#include "history_wrapper.h"
#include "interceptor_icap/chunking.h"
#include "scan_result.h"

#include <memory>
#include <string>

namespace icap::respmod {

inline bool start_read(connection& c)
{
    c.async_read_some_bytes_from_network();
    return true;
}

inline bool start_write(connection& c, std::string text)
{
    c.output = std::move(text);
    c.async_write_bytes_to_network();
    return true;
}

inline bool start_interim_write(connection& c, std::string text)
{
    c.output = std::move(text);
    c.async_write_interim_to_network();
    return true;
}

// The switch must be the caller's last use of its own members.
template <class State>
void switch_to(connection& c)
{
    c.set_state(std::make_shared<State>(c));
}

inline void record(connection& c, const scan_result& result)
{
    if (c.history)
        c.history->save_history(c.message, result);
}

// Cuts a collect result of `buffer` after its first chunk for which
// `terminal` holds and returns true; `consumed` then ends with that chunk, so
// complete chunks sent after the end of a body stay in the buffer and are
// reported as extra data instead of being taken into the body.
template <class Pred>
bool cut_at_terminal(chunking::collect_result& collected, const std::string& buffer, Pred terminal)
{
    for (std::size_t i = 0; i < collected.chunks.size(); ++i) {
        if (terminal(collected.chunks[i])) {
            collected.consumed = static_cast<std::size_t>(collected.chunks[i].data_end - buffer.begin()) + 2;
            collected.chunks.resize(i + 1);
            return true;
        }
    }
    return false;
}

} // namespace icap::respmod
