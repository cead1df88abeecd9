#include "uri/uri_factory.h"

#include "uri/detail/canonicalizer.h"

namespace protocol {

namespace {

void store(std::string& field, const std::string& canon, detail::component c)
{
    if (c.len > 0)
        field.assign(canon, c.begin, c.len);
    else
        field.clear();
}

} // namespace

bool uri_factory::parse(std::string_view text, uri& out)
{
    // One scratch buffer per thread: the canonical text is built there and
    // only copied into `out` once the URL is known to be valid.
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    if (!detail::canonicalize(text, canon, parts))
        return false;
    store(out.scheme, canon, parts.scheme);
    store(out.username, canon, parts.username);
    store(out.host, canon, parts.host);
    store(out.port, canon, parts.port);
    store(out.path, canon, parts.path);
    store(out.query, canon, parts.query);
    store(out.ref, canon, parts.ref);
    out.text.assign(text);
    return true;
}

bool uri_factory::parse_host(std::string_view text, std::string& host)
{
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    if (!detail::canonicalize(text, canon, parts, true))
        return false;
    store(host, canon, parts.host);
    return true;
}

} // namespace protocol
