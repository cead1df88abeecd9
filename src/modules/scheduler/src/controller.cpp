/*
 * Turns the configured report jobs, the nightly last-day run and the database purge into cron
 * entries, and holds the actions they run. NewController loads both configurations and fills in
 * the collaborators the caller left empty; Prepare makes a cron, registers the jobs through
 * ScheduleJobs and arms it; Start then sets its task going. Entries carry copies of their data, so
 * they do not reach back into the controller. A bad schedule or a failed action ends in a log line
 * and leaves the other jobs alone.
 */
#include "scheduler/controller.h"

#include "common/logging.h"
#include "reporting/report_folders.h"

#include <cctype>
#include <thread>

namespace scheduler {

namespace {

common::Logger& log()
{
    return common::GetLogger("scheduler");
}

// The cast matters: std::isspace is undefined for negative char values, such as bytes of UTF-8
// text. Text made of blanks alone gives an empty string.
std::string trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Second, minute and hour come first: this is 00:00:00 each day, the next one 01:30:00.
const char* const daily_midnight = "0 0 0 * * *";
const char* const last_day_time = "0 30 01 * * *";

// A job that runs in every minute of an hour, however its minutes are
// spelled ("*", "*/1", "0-59", "?", a list of them all), is rescheduled.
bool too_intensive(const std::string& schedule_text)
{
    constexpr std::uint64_t every_minute = (std::uint64_t{1} << 60) - 1;
    const auto schedule = ParseCron(schedule_text);
    // Text that does not parse counts as not intensive, which leaves its error to AddFunc.
    return !schedule.error && schedule.value.Second != 0 &&
           (schedule.value.Minute & every_minute) == every_minute;
}

} // namespace

// With min " 30", hour "2" and "*" for the rest the result is "0 30 2 * * *". The first empty
// field ends the work and is named in the error; whether values are in range is left to the cron
// parser.
common::Result<std::string> BuildSpecification(const std::string& min, const std::string& hour,
                                               const std::string& dom, const std::string& month,
                                               const std::string& dow)
{
    std::string spec = "0";
    const std::pair<const char*, const std::string*> fields[] = {
        {"min", &min}, {"hour", &hour}, {"dom", &dom}, {"month", &month}, {"dow", &dow}};
    for (const auto& [name, value] : fields) {
        const std::string field = trim(*value);
        if (field.empty())
            return {{}, common::Error(std::string("the schedule field '") + name + "' is empty")};
        spec += " " + field;
    }
    return spec;
}

// Only the name is passed on; the template is there for the log. Success means that the report was
// started, not that it is finished.
void startReportGeneration(const Collaborators& with, const reporting::SchedulerJob& job)
{
    log().Info("Starting job '%s' for template '%s'", job.Name, job.Template);
    if (auto error = with.start_report(job.Name)) {
        log().Critical("Cannot start report job '%s', reason '%s'", job.Name, error);
        return;
    }
    log().Info("Job '%s' has been started successfully", job.Name);
}

void startLastDay(const Collaborators& with, const std::string& bin)
{
    log().Info("Starting last day report");
    // The argument list begins with the program's own name. run returns when the program has
    // ended, so the closing line below comes after it, also on failure.
    const auto result = with.run(bin + "/report", {"report", "-lastday"});
    if (result.error)
        log().Critical("Could not generate last day report, error: '%s', result: '%s'", result.error,
                       result.output);
    log().Info("Ended last day report");
}

void startPurge(const Collaborators& with, const std::string& bin,
                const monitoring::PersistentConfig& persistent)
{
    log().Info("Running purging job...");
    std::vector<std::string> argv;
    // The configuration says "sqlite3" where the tool expects "sqlite".
    if (persistent.Active == "sqlite3") {
        argv = {"database", "-db", "sqlite", "-purge"};
    } else if (persistent.Active == "mysql") {
        argv = {"database",
                "-db",
                "mysql",
                "-host",
                persistent.MySQL.Host,
                "-port",
                std::to_string(persistent.MySQL.Port),
                "-user",
                persistent.MySQL.User,
                "-purge"};
    } else {
        // With another target nothing is run, as the tool would have no database to work on.
        log().Error("Unknown target for purging '%s'.", persistent.Active);
        return;
    }
    if (log().IsEnabledFor(common::LogLevel::Debug))
        argv.push_back("-verbose");
    const auto result = with.run(bin + "/database", argv);
    if (result.error)
        log().Critical("Could not purge the database, error: '%s', result: '%s'", result.error,
                       result.output);
    else
        log().Info("Purging job ran successfully");
}

// On failure the pointer is null and the error says why, so callers check the error first.
common::Result<std::unique_ptr<Controller>> Controller::NewController(const common::Folders& folders,
                                                                      Collaborators with)
{
    auto reports = reporting::NewConfig(folders);
    if (reports.error)
        return {nullptr, reports.error};
    // The file's permissions matter here only if it holds a mail password.
    if (!reports.value.SmtpUser.Password.empty())
        reporting::WarnIfReadableByOthers(reporting::ReportsConfigPath(folders));
    auto monitor = monitoring::NewConfig(folders.Bin, folders.Etc, folders.Var, folders.Distrib);
    if (monitor.error)
        return {nullptr, monitor.error};

    // Each collaborator is filled in on its own, so a test can replace one and keep the others. An
    // empty launch is passed on, and Cron has a default for it.
    if (!with.clock)
        with.clock = std::chrono::system_clock::now;
    if (!with.start_report) {
        // In process: a scheduled start does not depend on the REST port.
        with.start_report = [folders](const std::string& name) {
            return reporting::ReportFolderController(folders).StartReport(name);
        };
    }
    if (!with.run)
        with.run = common::RunCommand;

    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<Controller> controller(new Controller());
    controller->reportConfig = std::move(reports.value);
    controller->monitorConfig = std::move(monitor.value);
    controller->binFolder = folders.Bin;
    controller->with = std::move(with);
    log().Info("New scheduling controller created successfully.");
    return controller;
}

// Registers before arming, since arming works out the next time of the entries present. A repeated
// call replaces the old cron with its entries, so jobs are not registered twice.
common::Error Controller::Prepare()
{
    croner = std::make_unique<Cron>(with.clock, with.launch);
    if (auto error = ScheduleJobs())
        return error;
    croner->Arm();
    return {};
}

common::Error Controller::Start()
{
    if (auto error = Prepare())
        return error;
    croner->Start();
    return {};
}

void Controller::Stop()
{
    // Without Prepare there is no cron, and after Prepare alone it has no thread; both cases just
    // log.
    if (croner && croner->Running())
        croner->Stop();
    log().Info("Scheduling controller stopped");
}

// Needs the cron made by Prepare. Invalid schedules are logged and do not turn into a returned
// error.
common::Error Controller::ScheduleJobs()
{
    log().Info("Scheduling report jobs started");
    for (const auto& job : reportConfig.Jobs) {
        // Any other type, an empty one included, is left out.
        if (job.Schedule.Type != "automatic") {
            log().Info("Skipping report job '%s' as non automatic", job.Name);
            continue;
        }
        const auto& s = job.Schedule;
        auto spec = BuildSpecification(s.Min, s.Hour, s.Dom, s.Month, s.Dow);
        if (!spec.error && too_intensive(spec.value)) {
            log().Warning("Too intensive scheduler '%s' for job '%s', rescheduling once a day at 24:00.",
                          spec.value, job.Name);
            // Minutes "*" with hour "2" would mean 60 starts between 2:00 and 2:59; one run at
            // midnight takes their place.
            spec.value = daily_midnight;
        }
        if (!spec.error) {
            log().Info("Report job '%s' is scheduled with schedule '%s'", job.Name, spec.value);
            // Copies the collaborators and the job into the entry. The result goes into
            // spec.error, so the check below handles a faulty field and a refused specification
            // alike.
            spec.error =
                croner->AddFunc(spec.value, [with = with, job] { startReportGeneration(with, job); });
        }
        // One bad schedule leaves out its own job only.
        if (spec.error)
            log().Critical("Cannot register report job '%s', reason '%s'", job.Name, spec.error);
    }
    log().Info("Scheduling report jobs finished");
    log().Info("Scheduling monitor jobs started");

    if (auto error =
            croner->AddFunc(last_day_time, [with = with, bin = binFolder] { startLastDay(with, bin); }))
        log().Critical("Cannot register last day aggregation job '%s'.", error);
    else
        log().Info("Scheduling last day aggregation");

    const auto& persistent = monitorConfig.Persistent;
    const auto& p = persistent.PurgeSchedule;
    auto purge = BuildSpecification(p.Min, p.Hour, p.Dom, p.Month, p.Dow);
    if (!purge.error && too_intensive(purge.value)) {
        log().Warning("Too intensive purging scheduler '%s', rescheduling once a day at 24:00.", purge.value);
        purge.value = daily_midnight;
    }
    if (!purge.error) {
        log().Info("Purging job is scheduled with schedule '%s'", purge.value);
        // persistent is a reference, but this capture copies the settings, so the entry does not
        // depend on monitorConfig.
        purge.error = croner->AddFunc(
            purge.value, [with = with, bin = binFolder, persistent] { startPurge(with, bin, persistent); });
    }
    if (purge.error)
        log().Critical("Cannot register monitor purging job '%s'.", purge.error);
    log().Info("Scheduling monitor jobs finished");
    return {};
}

} // namespace scheduler
