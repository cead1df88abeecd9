#pragma once

#include "common/error.h"

#include <string>
#include <string_view>

namespace monitoring {

// A URL as the records split it: nothing is canonicalised, the host keeps
// its port and the query stays escaped as sent.
struct Url {
    std::string Scheme;  // lower case
    std::string Opaque;  // "mailto:x" gives "x"
    std::string Host;    // host or host:port, escapes decoded
    std::string Path;    // escapes decoded
    std::string RawPath; // the escaped path as sent, when it differs from the default escaping
    bool ForceQuery = false;
    std::string RawQuery;
    std::string Fragment;

    // The path in escaped form: as sent when that is a valid escaping of Path.
    std::string EscapedPath() const;
    // The target as it would stand in a request line: the opaque part or the
    // escaped path ("/" for none), then "?" and the query when there is one.
    std::string RequestURI() const;
};

// Parses an absolute URL or a relative reference. The error reads
// `parse "<text>": <cause>`.
common::Result<Url> ParseUrl(std::string_view text);

} // namespace monitoring
