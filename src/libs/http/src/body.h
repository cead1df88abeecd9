#pragma once

#include <memory>
#include <stdexcept>
#include <string>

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

} // namespace http::detail
