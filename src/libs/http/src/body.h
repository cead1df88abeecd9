#pragma once

#include "http/headers.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http::detail {

// Appends `bytes` to a message body, taking them whole when there is no body
// yet; null bytes are refused with `error`, the caller's own text.
inline void append_body(std::shared_ptr<std::string>& body, std::shared_ptr<std::string> bytes,
                        const char* error)
{
    if (!bytes)
        throw std::runtime_error(error);
    if (!body)
        body = std::move(bytes);
    else
        body->append(*bytes);
}

// A message head: the start line of its three parts, the header lines and
// the empty line. Built in place: a string stream costs more than the head.
inline void write_head(std::string& text, std::string_view first, std::string_view second,
                       std::string_view third, const headers& h)
{
    std::string out;
    out.reserve(first.size() + second.size() + third.size() + 64 * h.entries.size() + 8);
    out += first;
    out += ' ';
    out += second;
    out += ' ';
    out += third;
    out += "\r\n";
    append_to(out, h);
    out += "\r\n";
    text = std::move(out);
}

} // namespace http::detail
