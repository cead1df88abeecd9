#include "http/response.h"

#include "body.h"

#include <sstream>
#include <stdexcept>

namespace http {

void response::serialize_http_header(std::string& text) const
{
    // Built in place: a string stream costs more than the head itself.
    std::string out;
    out.reserve(128 + 64 * headers.entries.size());
    out += version;
    out += ' ';
    out += std::to_string(status_code);
    out += ' ';
    out += reason;
    out += "\r\n";
    append_to(out, headers);
    out += "\r\n";
    text = std::move(out);
}

void response::append_to_body(std::shared_ptr<std::string> bytes)
{
    detail::append_body(body, std::move(bytes),
                        "http::response::append_to_body - cannot append empty body to response");
}

} // namespace http
