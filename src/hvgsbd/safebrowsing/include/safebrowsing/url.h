#pragma once

#include "common/error.h"

#include <string>
#include <vector>

namespace safebrowsing {

// A URL in the canonical form of the Safe Browsing v4 lists: tabs and line
// breaks removed, no fragment, percent-escapes undone repeatedly, the host
// without port, user, stray dots or capitals (IPv4 in four decimals), the
// path with "." and ".." resolved and no doubled "/", then every byte at or
// below a blank, at or above 0x7f, "#" and "%" escaped again. A URL without
// a scheme is taken as http.
struct CanonicalUrl {
    std::string scheme;
    std::string host;
    // With its leading "/", without the query.
    std::string path;
    bool has_query = false;
    std::string query;

    std::string Text() const;
};

common::Result<CanonicalUrl> Canonicalize(const std::string& url);

// The host-suffix/path-prefix expressions ("host/path") the lists are
// hashed from, at most 30: the exact host and up to four suffixes of its last
// five labels (none for an IP address), each with the exact path with and
// without its query and up to four leading folders.
std::vector<std::string> Expressions(const CanonicalUrl& url);

} // namespace safebrowsing
