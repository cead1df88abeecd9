#pragma once

#include <string>

namespace hashcheck {

// --definitions-sha256 (required), --urls-found, --urls-not-found.
// Throws the command-line library's error, or "required option is missing".
struct arguments {
    arguments(int argc, char** argv);

    std::string definitions;
    std::string urls_found;
    std::string urls_not_found;
};

} // namespace hashcheck
