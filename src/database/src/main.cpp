/*
 * Turns the command line into options and runs the tool on this system's folders, or prints the
 * parser's message and exits with its status.
 */
#include "common/folders.h"
#include "database/tool.h"

#include <iostream>

int main(int argc, char** argv)
{
    // With argc 0 there is no program name to skip, and the range is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = database::ParseCommandLine(argc > 0 ? argv[0] : "database", args);
    if (parsed.exit) {
        (parsed.status == 0 ? std::cout : std::cerr) << parsed.message;
        return parsed.status;
    }
    const auto identity = common::CurrentBuildIdentity();
    return database::Run(parsed.options, common::ConstructFolders(identity.System), std::cout, std::cerr);
}
