#include "common/command_line.h"

namespace common {

namespace {

std::string usage(const std::string& program)
{
    return "Usage of " + program + ":\n  -cpuprofile string\n    \twrite cpu profile to file\n";
}

CommandLineOutcome fail(const std::string& program, const std::string& problem)
{
    CommandLineOutcome outcome;
    outcome.exit = true;
    outcome.status = 2;
    outcome.message = (problem.empty() ? "" : problem + "\n") + usage(program);
    return outcome;
}

} // namespace

CommandLineOutcome ParseDaemonCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    CommandLineOutcome outcome;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2)
                break; // "--" ends the options
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail(program, "bad flag syntax: " + arg);
        std::string value;
        bool has_value = false;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            has_value = true;
        }
        if (name == "h" || name == "help")
            return fail(program, "");
        if (name != "cpuprofile")
            return fail(program, "flag provided but not defined: -" + name);
        if (!has_value) {
            if (i + 1 == args.size())
                return fail(program, "flag needs an argument: -" + name);
            value = args[++i];
        }
        outcome.options.CpuProfile = value;
    }
    return outcome;
}

} // namespace common
