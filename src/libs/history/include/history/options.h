#pragma once

#include <cstdint>
#include <string>

namespace history {

// Settings of the activity writer, taken once at start-up.
struct options {
    // The monitor folder (var/monitor); set only when `modules` is not 0.
    std::string folder;
    // br::module_type bits of the modules whose events an enabled sink stores.
    std::int32_t modules = 0;

    friend bool operator==(const options&, const options&) = default;
};

} // namespace history
