/*
 * Runs report jobs from the command line: one named job into a given folder, or yesterday's report
 * for each job that asks for it. ParseRunnerCommandLine turns the arguments into options;
 * RunReports then sets up logging, reads the configuration, collects the jobs with their folders,
 * opens the monitoring store and calls makeReport for each. All jobs of a run share one read-only
 * connection, while a Squid job first imports new log lines over a short-lived writable one. A job
 * that fails does not stop those after it, but makes the exit status 1.
 */
#include "reporting/runner.h"

#include "common/files.h"
#include "common/logging.h"
#include "common/system_settings.h"
#include "monitoring/config.h"
#include "monitoring/persistent.h"
#include "reporting/config.h"
#include "reporting/engine.h"
#include "reporting/mail.h"
#include "reporting/registry.h"
#include "reporting/report_folders.h"
#include "reporting/squid_log.h"
#include "templates/video.h"

#include <ctime>
#include <ostream>

namespace reporting {

namespace {

// Keeps only a reference, so the stream must outlive its use by the logger.
class StreamOutput final : public common::LogOutput {
public:
    explicit StreamOutput(std::ostream& out) : out_(out) {}
    void Write(std::string_view line) override
    {
        // The lock keeps lines from different threads whole, and the flush gets each line out even
        // if the process dies soon after.
        std::lock_guard guard(lock_);
        out_ << line << std::flush;
    }

private:
    std::mutex lock_;
    std::ostream& out_;
};

// Logs and returns the same text. Errors passed on without it get their log line from the caller.
common::Error fail(const std::string& pattern, const std::string& argument)
{
    reportLog().Critical(pattern, argument);
    return common::Error(common::FormatMessage(pattern, {common::LogArg(argument)}));
}

// The persistent store that monitor.json selects, opened for reading, or
// for writing to import Squid's access log.
common::Result<std::shared_ptr<sqldb::Connection>> openStore(const common::Folders& folders,
                                                             bool writable = false)
{
    const std::string path = folders.Etc + "/traffic/monitor.json";
    monitoring::Config config;
    if (auto error = common::Deserialize(path, config))
        return {nullptr, fail("Cannot read the monitoring configuration '%s'", error.message())};
    const auto& persistent = config.Persistent;
    std::string source = monitoring::PersistentSource(folders.Var, persistent);
    std::string driver;
    if (persistent.Active == "sqlite3") {
        driver = "sqlite3";
        // A missing store is an error, never a new empty file.
        source = "file:" + source + (writable ? "?mode=rw" : "?mode=ro");
    } else if (persistent.Active == "mysql") {
        driver = "mysql";
    } else {
        // No default is chosen: an `Active` other than these two names ends the attempt.
        return {nullptr, fail("Unsupported persistent database '%s'", persistent.Active)};
    }
    reportLog().Info("Opening the monitoring database %s '%s'", driver, sqldb::MaskSource(driver, source));
    auto db = sqldb::Open(driver, source, ReportStoreOptions());
    if (db.error)
        return {nullptr, fail("Cannot open the monitoring database '%s'", db.error.message())};
    return std::shared_ptr<sqldb::Connection>(std::move(db.value));
}

// Stores the lines Squid logged since the last import, so a Squid report
// covers the traffic up to now.
common::Error importSquidLog(const common::Folders& folders, const SchedulerJob& job)
{
    // The job's own log folder wins; the system-wide setting fills in when the job names none.
    std::string folder = job.GetSquidLogDirectory();
    if (folder.empty())
        folder = common::NewSystemSettings().SquidLogDir;
    auto store = openStore(folders, true);
    if (store.error)
        return store.error;
    // The import result is kept until after the close, so the connection is closed on failure as
    // well.
    auto imported = ImportSquidLog(*store.value, folder);
    // Nothing is left open after the import: a close error loses nothing.
    static_cast<void>(store.value->Close());
    return imported.error;
}

// Makes the report of `job` into `directory`; mails its recipients when done.
common::Error makeReport(const common::Folders& folders, const SchedulerConfig& config,
                         const SchedulerJob& job, const std::string& directory,
                         const std::shared_ptr<sqldb::Connection>& db,
                         std::chrono::system_clock::time_point now)
{
    reportLog().Info("Making report '%s' with template '%s' into '%s'", job.Name, job.Template, directory);
    // The time range and the template are checked before the import, so a job that cannot run does
    // not write to the store.
    auto interval = job.GetStartEndTime(now);
    if (interval.error)
        return interval.error;
    const auto factory = allTemplates().find(job.Template);
    if (factory == allTemplates().end())
        return fail("Unknown report template '%s'", job.Template);
    // Has to happen before the report runs, or its queries would miss the lines just logged.
    if (job.IsSquidBased())
        if (auto error = importSquidLog(folders, job))
            return error;
    // The output goes into a subfolder belonging to the template. at() throws for a missing key,
    // so a template registered in allTemplates() needs an entry in templateFolders() too.
    auto folder = common::MakeDirectoryIfNotExists(directory, templateFolders().at(job.Template));
    if (folder.error)
        return fail("Cannot create the output folder '%s'", folder.error.message());

    BaseReporter base;
    base.db = db;
    // The same file that the report list reads for the percentage; its data folder must already
    // exist.
    base.progress = std::make_shared<Progress>(directory + "/data/progress");
    base.recordLimit = job.GetLimit();
    base.drillDownLimit = job.GetDrilldownLimit();
    base.startDate = Date{interval.value.Start};
    base.endDate = Date{interval.value.End};

    auto report = factory->second();
    if (auto error = report->initialize(base, job.Params))
        return error;
    // The value is compared before and after the run, so write failures of an earlier job in this
    // process are not charged to this one.
    const auto failed_writes = dumpFailures();
    if (auto error = report->run(folder.value))
        return error;
    // A run can return no error and still have lost files; this turns such a report into a failed
    // one.
    if (dumpFailures() != failed_writes)
        return fail("Some files of the report '%s' could not be written", job.Name);
    reportLog().Info("Report '%s' is ready", job.Name);

    const auto mail = reportReadyMail(job, directory, base.startDate.String(), base.endDate.String());
    if (!mail.recipients.empty()) {
        // A report is made whether or not its notice can be sent.
        if (auto error = sendMail(config.SmtpUser, mail))
            reportLog().Error("Cannot send the report '%s' by mail: '%s'", job.Name, error);
        else
            reportLog().Info("Report '%s' sent to %d recipient(s)", job.Name, mail.recipients.size());
    }
    return {};
}

std::string yesterday(std::chrono::system_clock::time_point now)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before: 2024-03-01 becomes 2024-02-29.
    local.tm_mday -= 1;
    local.tm_hour = 12; // clear of summer-time shifts
    // Lets mktime work out whether summer time applied on that day, instead of reusing today's
    // flag.
    local.tm_isdst = -1;
    const std::time_t before = std::mktime(&local);
    ::localtime_r(&before, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

} // namespace

sqldb::Options ReportStoreOptions()
{
    // Generous rather than unbounded: a server that has gone for good still
    // ends the run.
    sqldb::Options options;
    options.read_timeout = std::chrono::minutes(30);
    return options;
}

// Fills the options, or sets `exit` with a status and a message for the caller to act on: 0 for
// help, 2 for wrong usage. When a flag is repeated the last value wins.
RunnerCommandLine ParseRunnerCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    RunnerCommandLine parsed;
    const std::string usage =
        "Usage of " + program +
        ":\n  -id string\n\tname of the report job\n  -directory string\n\treport folder of "
        "the job\n  -lastday\n\tmake yesterday's report of every job with \"last_day\"\n"
        "  -verbose\n\tlog debug messages\n";
    auto stop = [&](int status, const std::string& message) {
        parsed.exit = true;
        parsed.status = status;
        parsed.message = message;
        return parsed;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // The first argument that is not a flag, a lone "-" included, ends the parsing, and what
        // follows is ignored.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        // One dash or two are the same: "--id=x" and "-id=x" both become "id=x", which is split at
        // the first "=" into the name "id" and the value "x".
        arg.erase(0, arg[1] == '-' ? 2 : 1);
        std::string value;
        const auto equals = arg.find('=');
        const bool has_value = equals != std::string::npos;
        if (has_value) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        if (arg == "h" || arg == "help")
            return stop(0, usage);
        // A switch takes its value only after "=". In "-verbose false" the switch is on, and the
        // separate word "false" ends the parsing.
        if (arg == "verbose" || arg == "lastday") {
            bool on = true;
            if (has_value && (value == "false" || value == "0"))
                on = false;
            else if (has_value && value != "true" && value != "1")
                return stop(2, "invalid boolean value \"" + value + "\" for -" + arg + "\n" + usage);
            (arg == "verbose" ? parsed.options.Verbose : parsed.options.LastDay) = on;
            continue;
        }
        if (arg != "id" && arg != "directory")
            return stop(2, "flag provided but not defined: -" + arg + "\n" + usage);
        if (!has_value) {
            if (i + 1 >= args.size())
                return stop(2, "flag needs an argument: -" + arg + "\n" + usage);
            // Takes the next argument as it is, even one starting with a dash, and moves the loop
            // past it.
            value = args[++i];
        }
        (arg == "id" ? parsed.options.Id : parsed.options.Directory) = value;
    }
    if (!parsed.options.LastDay && (parsed.options.Id.empty() || parsed.options.Directory.empty()))
        return stop(2, "-id and -directory are needed (or -lastday)\n" + usage);
    return parsed;
}

// Returns 0 when all chosen reports were made, also when none was asked for, and 1 otherwise.
int RunReports(const RunnerOptions& options, const common::Folders& folders, std::ostream& log,
               std::chrono::system_clock::time_point now)
{
    // Comes first so that a configuration error below already reaches `log`.
    common::ConfigureLogging(std::make_shared<StreamOutput>(log), {"reporting"},
                             options.Verbose ? common::LogLevel::Debug : common::LogLevel::Info);
    auto config = NewConfig(folders);
    if (config.error) {
        reportLog().Critical("Cannot access reporting configuration '%s'", config.error);
        return 1;
    }
    VideoSiteSettings video;
    video.site = config.value.VideoSite;
    // Set before any report runs and shared by all jobs of this run.
    setVideoSiteSettings(video);
    std::vector<std::pair<SchedulerJob, std::string>> work;
    if (options.LastDay) {
        const std::string day = yesterday(now);
        // Takes each job by value, because the name and the parameters are changed below and the
        // configuration must keep its own.
        for (auto job : config.value.Jobs) {
            const auto wanted = job.Params.find("last_day");
            // Only a JSON true counts; a missing entry, a string or a number leaves the job out,
            // and get<bool> is not reached for other types.
            if (wanted == job.Params.end() || !wanted->second.is_boolean() || !wanted->second.get<bool>())
                continue;
            // The suffix gives the report a folder of its own beside the regular one. It adds 8
            // characters and the name limit is 64, so the job's own name can have at most 56.
            job.Name += "-lastday";
            // Both ends are the same day, and this has to be set before the folder is made, since
            // its meta.json records the range and the parameters.
            job.Params["timeframe_type"] = "from_to";
            job.Params["timeframe_from"] = day;
            job.Params["timeframe_to"] = day;
            auto folder = CreateReportFolder(folders.Var + "/reports", &job, now);
            if (folder.error)
                return 1;
            work.emplace_back(std::move(job), folder.value);
        }
        if (work.empty())
            reportLog().Info("No report job asks for a last-day report");
    } else {
        const SchedulerJob* found = nullptr;
        for (const auto& job : config.value.Jobs)
            if (job.Name == options.Id) {
                found = &job;
                break;
            }
        if (found == nullptr) {
            reportLog().Critical("Unknown job name '%s'", options.Id);
            return 1;
        }
        // The folder is used as given and its meta.json is not written here; StartReport prepares
        // it before it launches the program.
        work.emplace_back(*found, options.Directory);
    }
    std::shared_ptr<sqldb::Connection> db;
    // With no work the store is not opened, so a last-day run without matching jobs succeeds even
    // if the store is missing.
    if (!work.empty()) {
        auto opened = openStore(folders);
        if (opened.error)
            return 1;
        db = std::move(opened.value);
        // Only a speed-up: the reports are the same without it.
        if (auto error = prepareReportStore(*db))
            reportLog().Warning("Cannot map the monitoring database '%s'", error);
    }
    int status = 0;
    // The same `now` serves every job, so a run that passes midnight does not shift the range of
    // later reports.
    for (const auto& [job, directory] : work)
        if (auto error = makeReport(folders, config.value, job, directory, db, now)) {
            reportLog().Critical("Report '%s' failed: '%s'", job.Name, error);
            status = 1;
        }
    if (db) {
        // The store was only read: a failed close loses nothing.
        static_cast<void>(db->Close());
    }
    return status;
}

} // namespace reporting
