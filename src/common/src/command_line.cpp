/*
 * Turns an argument list into flag values, or into a message and status for the caller to exit
 * with. ParseFlags walks the arguments from left to right, checks each flag against the given
 * definitions and stops at the first argument that is not a flag. Refusals and help requests share
 * one helper that adds the usage text. ParseDaemonCommandLine runs it with a single definition and
 * copies the result into its own outcome type. Nothing here prints or exits.
 */
#include "common/command_line.h"

#include <array>
#include <string_view>

namespace common {

namespace {

std::string usage(const std::string& program, const std::vector<FlagDefinition>& flags)
{
    std::string text = "Usage of " + program + ":\n";
    for (const auto& flag : flags)
        text += "  -" + flag.name + (flag.boolean ? "" : " string") + "\n    \t" + flag.usage + "\n";
    return text;
}

// An empty `problem` gives the usage text alone, but the status is still 2, so asking for help
// ends like a mistake does.
FlagOutcome fail(const std::string& program, const std::vector<FlagDefinition>& flags,
                 const std::string& problem)
{
    FlagOutcome outcome;
    outcome.exit = true;
    outcome.status = 2;
    outcome.message = (problem.empty() ? "" : problem + "\n") + usage(program, flags);
    return outcome;
}

// The spellings of a boolean value; empty when `text` is none of them.
std::string_view boolean_value(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
    for (const auto word : yes)
        if (text == word)
            return "true";
    for (const auto word : no)
        if (text == word)
            return "false";
    return {};
}

} // namespace

FlagOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<FlagDefinition>& flags)
{
    FlagOutcome outcome;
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
        // "-name" and "--name" give the same name; "---name" leaves "-name" here and is refused.
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail(program, flags, "bad flag syntax: " + arg);
        std::string value;
        bool has_value = false;
        // Only the first "=" splits: "-cpuprofile=a=b" gives the value "a=b". "-cpuprofile=" gives
        // an empty value that still counts as given, so the next argument is not taken.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            has_value = true;
        }
        // Tested before the definitions, so a flag defined as "h" or "help" is never reached.
        if (name == "h" || name == "help")
            return fail(program, flags, "");
        const FlagDefinition* flag = nullptr;
        // The search does not stop at a match, so the last of two definitions with one name wins.
        for (const auto& candidate : flags)
            if (candidate.name == name)
                flag = &candidate;
        if (flag == nullptr)
            return fail(program, flags, "flag provided but not defined: -" + name);
        if (flag->boolean) {
            // A boolean flag takes a value only through "=". With "-b false", b becomes "true" and
            // parsing then stops at "false".
            const std::string_view spelled = has_value ? boolean_value(value) : "true";
            if (spelled.empty())
                return fail(program, flags,
                            "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
            value = spelled;
        } else if (!has_value) {
            if (i + 1 == args.size())
                return fail(program, flags, "flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, even with a leading dash, and the
            // loop skips past it.
            value = args[++i];
        }
        // A repeated flag overwrites its earlier value.
        outcome.values[name] = value;
    }
    return outcome;
}

CommandLineOutcome ParseDaemonCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    const auto parsed = ParseFlags(program, args, {{"cpuprofile", "write cpu profile to file", false}});
    CommandLineOutcome outcome;
    outcome.exit = parsed.exit;
    outcome.status = parsed.status;
    outcome.message = parsed.message;
    if (const auto found = parsed.values.find("cpuprofile"); found != parsed.values.end())
        outcome.options.CpuProfile = found->second;
    return outcome;
}

} // namespace common
