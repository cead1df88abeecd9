#pragma once
// Registered-domain lookup: which registered domain (public suffix plus one
// label) a host belongs to, over the public-suffix tree compiled into the
// program.

#include <memory>
#include <string>

namespace zradb {

class itlds {
public:
    // Writes the host's registered domain into `domain`; "" when the host has
    // none (it is a public suffix or a single label). An empty host leaves
    // `domain` untouched. Safe on several threads at once.
    virtual void get_registered_domain(const std::string& host, std::string& domain) const = 0;
    virtual ~itlds() = default;
};

class tlds_factory {
public:
    // Parses the compiled-in tree; every call builds its own instance.
    static std::shared_ptr<itlds> get_toplevel_domains();
};

} // namespace zradb
