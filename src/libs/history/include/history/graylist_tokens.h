#pragma once

#include <map>
#include <string>

namespace history {

// Bypass tokens: token value -> token name (the graylist uses the values).
using graylist_tokens = std::map<std::string, std::string>;

} // namespace history
