#pragma once

// The front end of the report runner `report`: makes the report of one job
// into its report folder, or with -lastday yesterday's report of every job
// that asks for one.

#include "common/folders.h"
#include "sqldb/sqldb.h"

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

namespace reporting {

struct RunnerOptions {
    std::string Id;
    std::string Directory;
    bool Verbose = false;
    bool LastDay = false;
};

struct RunnerCommandLine {
    RunnerOptions options;
    bool exit = false; // end now with `status`, printing `message`
    int status = 0;
    std::string message;
};

// Go flag rules: "-name value", "-name=value" or two dashes; -verbose and
// -lastday are switches.
RunnerCommandLine ParseRunnerCommandLine(const std::string& program, const std::vector<std::string>& args);

// How the runner's connection to the store waits for the server: one report
// query over a large MariaDB store can run for minutes on a loaded machine,
// far past the limit the event writer keeps.
sqldb::Options ReportStoreOptions();

// Runs the report(s); the engine logs to `log`. The answer is the exit
// status: 0 when every report was made whole, 1 otherwise.
int RunReports(const RunnerOptions& options, const common::Folders& folders, std::ostream& log,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace reporting
