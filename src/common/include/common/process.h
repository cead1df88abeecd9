#pragma once

#include "common/error.h"

#include <string>
#include <vector>

namespace common {

// How an outside program ended.
struct CommandResult {
    // Empty when it ran and ended with status 0; else "exit status N",
    // "signal: killed", or why it could not be started.
    Error error;
    // Its standard output and standard error together, in the order written.
    std::string output;
};

// Runs `program` with the argument vector `argv` (argv[0] is the name the
// program sees), in this process's working folder and environment, with an
// empty standard input, and waits for it to end. No shell takes part.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& argv);

} // namespace common
