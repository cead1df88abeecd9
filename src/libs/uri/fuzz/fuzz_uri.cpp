// Feeds arbitrary bytes to the URL parser. Besides crashes and hangs it
// checks that a URL's canonical text is stable: parsing it again gives the
// same text and the same components, and the host-only parse agrees with
// the whole one.
#include "uri/detail/canonicalizer.h"
#include "uri/uri_factory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool same_fields(const protocol::uri& a, const protocol::uri& b)
{
    return a.scheme == b.scheme && a.username == b.username && a.host == b.host && a.port == b.port &&
           a.path == b.path && a.query == b.query && a.ref == b.ref;
}

bool inside(const protocol::detail::component& c, const std::string& canon)
{
    return std::size_t{c.begin} + c.len <= canon.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    protocol::uri first;
    first.host = "untouched";
    std::string host = "untouched";
    const bool valid = protocol::uri_factory::parse(input, first);
    if (protocol::uri_factory::parse_host(input, host) != valid || host != first.host)
        std::abort();
    if (!valid) {
        if (first.host != "untouched")
            std::abort();
        return 0;
    }
    if (first.text != input)
        std::abort();

    std::string canon;
    protocol::detail::url_parts parts;
    if (!protocol::detail::canonicalize(input, canon, parts))
        std::abort();
    for (const auto* c : {&parts.scheme, &parts.username, &parts.password, &parts.host, &parts.port,
                          &parts.path, &parts.query, &parts.ref})
        if (!inside(*c, canon))
            std::abort();

    std::string again;
    protocol::detail::url_parts again_parts;
    if (!protocol::detail::canonicalize(canon, again, again_parts) || again != canon)
        std::abort();
    protocol::uri second;
    if (!protocol::uri_factory::parse(canon, second) || !same_fields(first, second))
        std::abort();
    return 0;
}
