#pragma once

#include <stdexcept>
#include <string>

namespace catvalidate {

// A command line this program does not take; main prints it with the usage.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --action=validate and --definitions (both required), --domains-found and
// --domains-not-found (each optional). Throws usage_error.
struct arguments {
    arguments(int argc, char** argv);

    std::string action;
    std::string definitions;
    std::string domains_found;
    std::string domains_not_found;
};

// The usage text, several lines, each ending with a line feed.
const char* usage_text();

} // namespace catvalidate
