#include "public_suffix.h"

#include <libpsl.h>

namespace monitoring {

namespace {

// Loaded once: the newest of the distribution's list file and the list built
// into the library, both from Debian's publicsuffix package.
const psl_ctx_t* suffix_list()
{
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* loaded = psl_latest(nullptr);
        return loaded ? loaded : psl_builtin();
    }();
    return list;
}

} // namespace

std::optional<std::string> RegistrableDomain(std::string_view name)
{
    if (name.empty() || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string_view::npos)
        return std::nullopt;
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const psl_ctx_t* list = suffix_list();
    if (!list)
        return std::nullopt;
    const char* domain = psl_registrable_domain(list, lower.c_str());
    if (!domain)
        return std::nullopt;
    return std::string(domain);
}

} // namespace monitoring
