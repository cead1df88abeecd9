// The report runner: hvmgrd starts it for one job ("-id= -directory=") and
// once a day with "-lastday". Its log goes to standard error, which hvmgrd
// keeps in the job's failed file when a run fails.
#include "common/folders.h"
#include "reporting/runner.h"

#include <iostream>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = reporting::ParseRunnerCommandLine(argc > 0 ? argv[0] : "report", args);
    if (parsed.exit) {
        (parsed.status == 0 ? std::cout : std::cerr) << parsed.message;
        return parsed.status;
    }
    const auto identity = common::CurrentBuildIdentity();
    return reporting::RunReports(parsed.options, common::ConstructFolders(identity.System), std::cerr);
}
