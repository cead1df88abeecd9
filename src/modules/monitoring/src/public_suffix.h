#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace monitoring {

// The registrable domain of `name` (its public suffix with one label in
// front) by the system's public suffix list; none when the name is itself a
// public suffix, is empty or is malformed. Names are compared in lower case.
std::optional<std::string> RegistrableDomain(std::string_view name);

} // namespace monitoring
