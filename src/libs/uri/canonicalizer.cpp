/*
 * Reports failure for any input, leaving empty text and default parts.
 */
#include "uri/detail/canonicalizer.h"

namespace protocol::detail {

bool canonicalize(std::string_view, std::string& spec, url_parts& parts) {
    spec.clear();
    parts = {};
    return false;
}

}  // namespace protocol::detail
