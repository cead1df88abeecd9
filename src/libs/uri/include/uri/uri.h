#pragma once

#include <string>

namespace protocol {

// A URL split into its canonical components. Absent components are empty;
// the password of the authority is never kept. Plain value type: copies
// and moves are the compiler's.
struct uri {
    std::string scheme;   // lower case, without ":"
    std::string username; // percent-escaped user name, or empty
    std::string host;     // canonical host (IPv6 in brackets), or empty
    std::string port;     // digits; empty when absent or the scheme's default
    std::string path;     // canonical path; "/" at least for standard schemes
    std::string query;    // without the leading "?"
    std::string ref;      // fragment without the leading "#"
    std::string text;     // the text handed to the parser, unchanged
};

} // namespace protocol
