#pragma once

#include <cstdint>
#include <string>

namespace history::detail {

// Name of a deciding module bit for the text form. The policy library links
// this one (for the graylist), so its printer cannot be linked back here.
const char* module_name(std::uint64_t module);

// Names of the categories in `mask`, ascending, joined by ","; empty for none.
std::string category_names(std::uint64_t mask);

} // namespace history::detail
