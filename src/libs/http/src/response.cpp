/*
 * Writes a response's head and extends its body through the detail helpers, supplying the status
 * code as text and its own error message.
 */
#include "http/response.h"

#include "body.h"

#include <sstream>
#include <stdexcept>

namespace http {

void response::serialize_http_header(std::string& text) const
{
    detail::write_head(text, version, std::to_string(status_code), reason, headers);
}

void response::append_to_body(std::shared_ptr<std::string> bytes)
{
    detail::append_body(body, std::move(bytes),
                        "http::response::append_to_body - cannot append empty body to response");
}

} // namespace http
