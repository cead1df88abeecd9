#pragma once

#include <string>
#include <string_view>

namespace protocol::detail {

// Appends the canonical host of a standard-scheme URL: bracketed IPv6 in its
// compressed form, IPv4 in any numeric notation as dotted decimal, or a
// domain that is percent-decoded, mapped through IDNA when not plain ASCII,
// and lower-cased. Returns false when the host is invalid; `out` may then
// hold a partial host.
bool append_special_host(std::string& out, std::string_view raw);

// Appends the host of a URL of any other scheme: bracketed IPv6, or the text
// with controls and non-ASCII bytes escaped and the case kept.
bool append_opaque_host(std::string& out, std::string_view raw);

} // namespace protocol::detail
