#pragma once

#include "uri/uri.h"

#include <string_view>

namespace protocol {

class uri_factory {
public:
    // Parses and canonicalises an absolute URL. On success fills every field
    // of `out` and returns true; on an invalid URL returns false and leaves
    // `out` exactly as it was. Never throws for bad input.
    static bool parse(std::string_view text, uri& out);
    // The `host` that parse would give (empty when the URL has none); returns
    // what parse returns. On false `host` is left as it was.
    //
    // Both answer from the calling thread's last few parses when the same
    // text was parsed there lately (the checks of one request parse its URL
    // and Referer several times).
    static bool parse_host(std::string_view text, std::string& host);
};

} // namespace protocol
