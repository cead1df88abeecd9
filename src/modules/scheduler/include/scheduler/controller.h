#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/process.h"
#include "monitoring/config.h"
#include "reporting/config.h"
#include "scheduler/cron.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace scheduler {

// "0" and the five fields trimmed, joined by blanks; an empty field is an
// error rather than a shift of the fields after it.
common::Result<std::string> BuildSpecification(const std::string& min, const std::string& hour,
                                               const std::string& dom, const std::string& month,
                                               const std::string& dow);

// What the jobs reach outside themselves; tests put stand-ins here.
struct Collaborators {
    Cron::Clock clock;
    Cron::Launcher launch;
    // Starts a report job by name (in process, through the report controller).
    std::function<common::Error(const std::string& name)> start_report;
    // Runs an outside program to its end.
    std::function<common::CommandResult(const std::string& program, const std::vector<std::string>& argv)>
        run;
};

// The job actions; each job runs on a copy of what it was registered with.
void startReportGeneration(const Collaborators& with, const reporting::SchedulerJob& job);
void startLastDay(const Collaborators& with, const std::string& bin);
// The MySQL password is never put on the database tool's command line (every
// user of the host can read that): the tool reads it from monitor.json.
void startPurge(const Collaborators& with, const std::string& bin,
                const monitoring::PersistentConfig& persistent);

// Runs the automatic report jobs, the nightly last-day run and the purge of
// the monitoring database by their cron schedules, in local time.
class Controller {
public:
    static common::Result<std::unique_ptr<Controller>> NewController(const common::Folders& folders,
                                                                     Collaborators with = {});

    // Registers the jobs and starts the scheduler's task. A job whose
    // schedule is invalid is left out with a critical line; the rest run.
    common::Error Start();
    void Stop();
    common::Error ScheduleJobs();

    // Start without the scheduler's task: a new cron scheduler with the jobs
    // registered and armed, for a caller that drives it with its own clock.
    common::Error Prepare();
    Cron* croner_for_tests() { return croner.get(); }

private:
    Controller() = default;

    reporting::SchedulerConfig reportConfig;
    monitoring::Config monitorConfig;
    std::unique_ptr<Cron> croner;
    std::string binFolder;
    Collaborators with;
};

} // namespace scheduler
