#pragma once

#include <string>

namespace catcheck {

// The command line: --domain (lower-cased) and --definitions, both required.
// Throws the command-line library's error, or "domain parameter is required"
// / "definitions parameter is required".
struct arguments {
    arguments(int argc, char** argv);

    std::string domain;
    std::string definitions;
};

} // namespace catcheck
