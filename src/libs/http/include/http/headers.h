#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One header line. A known entry has a non-empty name and value; a raw entry
// keeps a malformed line verbatim in `name` with an empty value.
struct header {
    bool known = false;
    std::string name;
    std::string value;
};

using header_list = std::vector<header>;

// First known entry whose name equals `name` ignoring ASCII case, or end().
header_list::const_iterator find_header(const header_list& entries, std::string_view name);
header_list::iterator find_header_mutable(header_list& entries, std::string_view name);

// The header block in arrival order: duplicates, case and raw lines are kept.
class headers {
public:
    header_list entries;

    // Throws "protocol::http::headers - cannot add invalid header" on an entry
    // that breaks the known/raw invariant.
    void add_header(const header& h);
    void add_header(header&& h);
    void set_header(std::string_view name, std::string_view value);
    void del_header(std::string_view name);
    // Empty when absent; an absent header and an empty value look the same.
    void get_header(std::string_view name, std::string& value) const;
    std::string get_host() const;
    void get_known_headers(std::map<std::string, std::string>& out) const;
};

std::ostream& operator<<(std::ostream& out, const headers& h);
// The same lines appended to `out`, without a stream.
void append_to(std::string& out, const headers& h);

} // namespace http
