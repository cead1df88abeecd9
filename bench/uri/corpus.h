#pragma once

#include <string>
#include <vector>

namespace bench_uri {

// A fixed mix of request URLs as a filtering proxy sees them: mostly plain
// http(s) pages and assets, plus long tracking queries, escapes, IPv4/IPv6
// hosts with ports, IDN hosts and the odd oddity. Same list on every run.
std::vector<std::string> make_corpus(std::size_t count = 4000);

} // namespace bench_uri
