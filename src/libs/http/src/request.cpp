#include "http/request.h"

#include "body.h"
#include "uri/ascii_case.h"
#include "uri/uri_factory.h"

#include <sstream>
#include <stdexcept>

namespace http {

void request::serialize_http_header(std::string& text) const
{
    detail::write_head(text, method, uri, version, headers);
}

void request::append_to_body(std::shared_ptr<std::string> bytes)
{
    detail::append_body(body, std::move(bytes),
                        "http::request::append_to_body - cannot append empty body to request");
}

namespace {

// The port follows the last ':' — but a bracketed IPv6 host holds colons
// of its own, so only a ':' after the closing bracket starts a port.
void strip_port_and_dot(std::string& candidate)
{
    const auto colon = candidate.rfind(':');
    const auto bracket = candidate.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
        candidate.erase(colon);
    if (!candidate.empty() && candidate.back() == '.')
        candidate.pop_back();
}

} // namespace

const std::string& request::get_host() const
{
    const bool connect = protocol::starts_with_lower_ascii(method, "connect");
    // The checks ask for the host many times per transaction: an absolute
    // target seen before answers from what its parse gave.
    if (!connect && parsed_ok_ && uri == parsed_for_)
        return parsed_host_;
    if (connect) {
        answer_ = uri;
    } else if (protocol::starts_with_lower_ascii(uri, "https://") ||
               protocol::starts_with_lower_ascii(uri, "http://")) {
        // In absolute form the request line names the host and a Host header
        // that says otherwise is ignored (RFC 9112, 3.2.2): a client talking
        // to the ICAP port directly must not pick the host the checks see.
        if (parsed_for_ != uri) {
            std::string host;
            parsed_ok_ = protocol::uri_factory::parse_host(uri, host) && !host.empty();
            parsed_host_ = parsed_ok_ ? std::move(host) : std::string();
            strip_port_and_dot(parsed_host_);
            parsed_for_ = uri;
        }
        if (parsed_ok_)
            return parsed_host_;
        headers.get_header("Host", answer_);
        if (answer_.empty())
            answer_ = uri;
    } else {
        headers.get_header("Host", answer_);
    }
    strip_port_and_dot(answer_);
    return answer_;
}

} // namespace http
