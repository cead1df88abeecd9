#pragma once

// The steps REQMOD and RESPMOD share, written once: starting reads and
// writes, switching states, recording, taking an HTTP head off the input,
// reading the Preview value and cutting the chunks at the end of a body.

#include "connection.h"
#include "history_wrapper.h"
#include "interceptor_icap/chunking.h"
#include "scan_result.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace icap::steps {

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

// For an answer after which the connection closes.
inline bool start_last_write(connection& c, std::string text)
{
    c.output = std::move(text);
    c.async_write_last_answer();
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

// The encapsulated HTTP head at the front of `input`, with its blank line,
// taken off the input; nothing until the whole head is there.
inline std::optional<std::string> take_head(std::string& input)
{
    const auto end = input.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    std::string head = input.substr(0, end + 4);
    input.erase(0, end + 4);
    return head;
}

// The Preview value: unsigned decimal, one optional sign ("-" wraps modulo
// 2^64), nothing else. The error texts quote the value with `quote`, as
// each method always has.
inline std::uint64_t parse_preview_size(const std::string& text, char quote)
{
    const auto quoted = [&] { return quote + text + quote; };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw std::invalid_argument("icap_message - invalid Preview value " + quoted());
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            throw std::invalid_argument("icap_message - invalid Preview value " + quoted());
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            throw std::out_of_range("icap_message - Preview value out of range " + quoted());
        value = value * 10 + digit;
    }
    return negative ? std::uint64_t{0} - value : value;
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

} // namespace icap::steps
