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
};

} // namespace protocol
