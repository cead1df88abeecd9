/*
 * Rebuilds a request's URL from its method, target and Host header, and supplies the ASCII
 * lowercasing and domain test used beside it. An absolute target is taken as it stands; any other
 * goes through construct_url_from_request, which puts host and target together. get_url returns
 * the result with its scheme, url_without_scheme a view of it without one.
 */
#include "checks/request_url.h"

#include "http/request.h"
#include "lists/safe_search.h"
#include "uri/ascii_case.h"

namespace br {

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    return protocol::equals_lower_ascii(a, to_lower_ascii(b));
}

} // namespace

// The same three schemes, in any case, as the safe-search rules take.
bool is_prefixed_with_schema(std::string_view text)
{
    return adult::safe_search::engine::is_prefixed_with_schema(text);
}

std::string construct_url_from_request(const std::string& method, const std::string& target,
                                       const std::string& host)
{
    if (is_prefixed_with_schema(target)) {
        return target;
    }
    if (iequals(method, "CONNECT")) {
        return "https://" + host;
    }
    if (host.empty()) {
        return {};
    }
    // One buffer with room for the scheme that may go in front.
    constexpr std::string_view scheme = "http://";
    std::string text;
    text.reserve(scheme.size() + host.size() + target.size());
    text += host;
    text += target;
    // Testing the joined text keeps a host that already carries a scheme from getting a second
    // one.
    if (!is_prefixed_with_schema(text)) {
        text.insert(0, scheme);
    }
    return text;
}

std::string get_url(const std::shared_ptr<http::request>& request)
{
    if (!request) {
        return {};
    }
    std::string host;
    request->headers.get_header("Host", host);
    return construct_url_from_request(request->method, request->uri, host);
}

// The returned view points into request.uri or into storage, so both must outlive it unchanged.
std::string_view url_without_scheme(const http::request& request, std::string& storage)
{
    if (is_prefixed_with_schema(request.uri)) {
        // get_url gives the target itself, whose first "://" ends its scheme.
        const std::string_view target = request.uri;
        return target.substr(target.find("://") + 3);
    }
    std::string host;
    request.headers.get_header("Host", host);
    storage = construct_url_from_request(request.method, request.uri, host);
    if (const auto scheme_end = storage.find("://"); scheme_end != std::string::npos) {
        storage.erase(0, scheme_end + 3);
    }
    return storage;
}

std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    protocol::lower_ascii(out);
    return out;
}

bool host_in_domain(std::string_view host, std::string_view domain)
{
    // The size test also keeps the subtraction below from wrapping round.
    if (domain.empty() || host.size() < domain.size()) {
        return false;
    }
    const auto tail = host.substr(host.size() - domain.size());
    if (to_lower_ascii(tail) != to_lower_ascii(domain)) {
        return false;
    }
    // An equal tail must start at a label: for the domain example.com, mail.example.com has a dot
    // before it and matches, while badexample.com has a 'd' there and does not.
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

} // namespace br
