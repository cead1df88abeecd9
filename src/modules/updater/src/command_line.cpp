/*
 * Turns the updater's command line into its run options; without the option force stays false, and
 * only a parsed value of exactly "true" turns it on.
 */
#include "updater/command_line.h"

#include "common/command_line.h"

namespace updater {

UpdateCommandLine ParseUpdateCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    const auto parsed = common::ParseFlags(program, args, {{"force", "perform full update", true}});
    UpdateCommandLine outcome;
    outcome.exit = parsed.exit;
    outcome.message = parsed.message;
    if (const auto found = parsed.values.find("force"); found != parsed.values.end())
        outcome.force = found->second == "true";
    return outcome;
}

} // namespace updater
