#pragma once

#include <string>
#include <vector>

namespace common {

// The command line of the management-side daemons: one option, -cpuprofile.
struct DaemonOptions {
    std::string CpuProfile;
};

struct CommandLineOutcome {
    DaemonOptions options;
    // Set when the process must end now with `status`, printing `message` to
    // standard error (help asked for, or a bad command line).
    bool exit = false;
    int status = 0;
    std::string message;
};

// Options are written "-name value", "-name=value", or with two dashes;
// parsing stops at the first argument that is not an option (or after "--"),
// and the rest is ignored. "-h", "-help", an unknown or malformed option give
// the usage text and status 2.
CommandLineOutcome ParseDaemonCommandLine(const std::string& program, const std::vector<std::string>& args);

} // namespace common
