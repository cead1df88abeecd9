#include "updater/command_line.h"

#include <array>
#include <string_view>

namespace updater {

namespace {

std::string usage(const std::string& program)
{
    return "Usage of " + program + ":\n  -force\n    \tperform full update\n";
}

UpdateCommandLine fail(const std::string& program, const std::string& problem)
{
    UpdateCommandLine outcome;
    outcome.exit = true;
    outcome.message = (problem.empty() ? "" : problem + "\n") + usage(program);
    return outcome;
}

bool parse_bool(std::string_view text, bool& value)
{
    static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
    for (const auto word : yes)
        if (text == word)
            return value = true, true;
    for (const auto word : no)
        if (text == word)
            return value = false, true;
    return false;
}

} // namespace

UpdateCommandLine ParseUpdateCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    UpdateCommandLine outcome;
    for (const auto& arg : args) {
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
        if (name != "force")
            return fail(program, "flag provided but not defined: -" + name);
        bool force = true;
        if (has_value && !parse_bool(value, force))
            return fail(program, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        outcome.force = force;
    }
    return outcome;
}

} // namespace updater
