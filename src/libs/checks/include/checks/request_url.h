#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace http {
class request;
} // namespace http

namespace br {

// True when the text starts with "http://", "https://" or "ftp://", in any case.
bool is_prefixed_with_schema(std::string_view text);

// The absolute URL of a request: an absolute target unchanged, "https://" +
// host for CONNECT, else "http://" + host + target; empty without a host.
std::string construct_url_from_request(const std::string& method, const std::string& target,
                                       const std::string& host);

// construct_url_from_request over the request's method, target and Host
// header; empty for an empty handle.
std::string get_url(const std::shared_ptr<http::request>& request);

// get_url's text from after its first "://" (all of it when it has none),
// as the hashed URL lists hold URLs. An absolute target is answered as a
// view into it; otherwise the text is built in `storage`.
std::string_view url_without_scheme(const http::request& request, std::string& storage);

// ASCII lower-casing; other bytes are kept.
std::string to_lower_ascii(std::string_view text);

// Whether the host is the domain itself or lies below it ("." + domain
// ends it), letters compared without regard to case.
bool host_in_domain(std::string_view host, std::string_view domain);

} // namespace br
