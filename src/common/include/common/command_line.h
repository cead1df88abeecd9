#pragma once

#include <map>
#include <string>
#include <vector>

namespace common {

// One option of the management-side programs' command lines.
struct FlagDefinition {
    std::string name;
    std::string usage;
    // Takes no value: "-name" sets it, "-name=false" (or 0, f, F, FALSE, False) clears it.
    bool boolean = false;
};

struct FlagOutcome {
    // The options given, by name; a boolean's value is "true" or "false".
    std::map<std::string, std::string> values;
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
FlagOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<FlagDefinition>& flags);

// The command line of the management-side daemons: one option, -cpuprofile.
struct DaemonOptions {
    std::string CpuProfile;
};

struct CommandLineOutcome {
    DaemonOptions options;
    bool exit = false;
    int status = 0;
    std::string message;
};

CommandLineOutcome ParseDaemonCommandLine(const std::string& program, const std::vector<std::string>& args);

} // namespace common
