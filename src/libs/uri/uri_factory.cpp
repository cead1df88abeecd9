#include "uri/uri_factory.h"

#include "uri/detail/canonicalizer.h"

namespace protocol {

namespace {

void store(std::string& field, const std::string& spec, detail::component c) {
    if (c.len > 0)
        field.assign(spec, c.begin, c.len);
    else
        field.clear();
}

}  // namespace

bool uri_factory::parse(std::string_view text, uri& out) {
    // One scratch buffer per thread: the canonical text is built there and
    // only copied into `out` once the URL is known to be valid.
    thread_local std::string spec;
    detail::scratch_guard guard(spec);
    detail::url_parts parts;
    if (!detail::canonicalize(text, spec, parts))
        return false;
    store(out.scheme, spec, parts.scheme);
    store(out.username, spec, parts.username);
    store(out.host, spec, parts.host);
    store(out.port, spec, parts.port);
    store(out.path, spec, parts.path);
    store(out.query, spec, parts.query);
    store(out.ref, spec, parts.ref);
    out.text.assign(text);
    return true;
}

}  // namespace protocol
