/*
 * Creates the on-disk folder of a report job, launches the separate report program for it, and
 * lists the results as JSON. StartReport claims the job name in a process-wide set, lets
 * CreateReportFolder write data/meta.json, then runs the program from a detached thread that
 * releases the name when the run ends. The programs and the listing share state through files
 * alone: meta.json describes the job, progress holds a percentage, and failed holds the text of a
 * failed run. GetSerializedReports reads those three back, so their names and formats must agree
 * on both sides.
 */
#include "reporting/report_folders.h"

#include "common/files.h"
#include "common/logging.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace reporting {

namespace {

common::Logger& log()
{
    return common::GetLogger("reporting");
}

// Logs the message and returns the same text as an error, so callers can report and return in one
// statement.
common::Error critical(const std::string& pattern, const std::string& argument)
{
    log().Critical(pattern, argument);
    return common::Error(common::FormatMessage(pattern, {common::LogArg(argument)}));
}

// Makes the folder `path` with exactly 0755, or accepts the folder standing
// there; a symbolic link is never followed, so a job's folder cannot lead
// out of the report directory.
common::Error make_folder(const std::string& path, const std::string& leaf)
{
    if (::mkdir(path.c_str(), 0755) == 0) {
        // The umask can strip bits from the mode given to mkdir: with umask 077 the folder would
        // come out as 0700. The chmod sets the bits regardless.
        if (::chmod(path.c_str(), 0755) != 0)
            return common::SystemError("chmod", path, errno);
        return {};
    }
    // Only an existing entry goes on to the type check below. A folder found there keeps the mode
    // it has.
    if (errno != EEXIST)
        return common::SystemError("mkdir", path, errno);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return common::SystemError("lstat", path, errno);
    if (!S_ISDIR(info.st_mode))
        return common::Error(leaf + " is not a directory.");
    return {};
}

// Follows symbolic links, and counts any stat failure, such as a denied search permission, as
// absence.
bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A whole decimal number, as a progress file holds it.
bool parse_whole(const std::string& text, std::int64_t& out)
{
    // Accepts one optional sign and then nothing but digits; an empty text, a lone sign, a space
    // or a trailing newline is refused. `out` is written only on success, so the caller's earlier
    // value survives a bad file.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const int digit = text[i] - '0';
        // Tests before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 a next digit of 7 still fits and gives INT64_MAX, while for 8 the
        // right side drops to 922337203685477579 and the number is refused.
        if (value > (INT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = negative ? -value : value;
    return true;
}

// Which jobs run now, for the whole process.
struct Runs {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> names;
};

Runs& runs()
{
    static Runs instance;
    return instance;
}

// Tests and marks in one locked step: insert reports false when the name is already there, so of
// two simultaneous callers just one gets true. Each successful claim needs one release.
bool claim(const std::string& name)
{
    std::lock_guard guard(runs().lock);
    return runs().names.insert(name).second;
}

void release(const std::string& name)
{
    {
        // The inner scope drops the lock before the notification, so a woken waiter can take it at
        // once.
        std::lock_guard guard(runs().lock);
        runs().names.erase(name);
    }
    runs().changed.notify_all();
}

// Tests up front what would otherwise surface only in the background thread. One execute bit for
// owner, group or others is enough here, so passing does not prove that this process may run the
// file.
common::Error check_runner(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return common::SystemError("stat", path, errno);
    if (S_ISDIR(info.st_mode))
        return common::Error(path + " is a directory");
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return common::Error(path + " is not executable");
    return {};
}

} // namespace

// Puts progress and failed beside the fields of the report information, in one flat object.
common::Json ReportStatus::ToJson() const
{
    common::Json object = common::EncodeJson(Info);
    object["progress"] = Progress;
    object["failed"] = Failed;
    return object;
}

// The name becomes a single path component, so a slash is not in the allowed set, and "." and ".."
// are refused because they would name the report directory itself or its parent. Length is 1 to 64
// bytes, and letters outside ASCII do not pass.
bool IsValidJobName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name == "." || name == "..")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
               c == '_' || c == '.' || c == '-';
    });
}

common::Result<std::string> CreateReportFolder(const std::string& report_directory, const SchedulerJob* job)
{
    return CreateReportFolder(report_directory, job, std::chrono::system_clock::now());
}

// On success the value is the job's folder, not its data subfolder. On failure the value is the
// path reached so far, so callers must test the error before using it. Calling it again for the
// same job reuses the folders and writes meta.json anew.
common::Result<std::string> CreateReportFolder(const std::string& report_directory, const SchedulerJob* job,
                                               std::chrono::system_clock::time_point now)
{
    if (!job)
        return {report_directory, critical("Cannot create report folder for a nil job.", "")};
    if (!IsValidJobName(job->Name))
        return {report_directory, critical("Invalid job name '%s'", job->Name)};
    auto directory = common::MakeDirectoryIfNotExists(report_directory, "");
    if (directory.error) {
        log().Critical("Cannot create directory '%s', '%s'", directory.value, directory.error);
        return {report_directory, common::Error("Cannot create directory '" + directory.value + "', '" +
                                                directory.error.message() + "'")};
    }
    const std::string folder = directory.value + "/" + job->Name;
    const std::string data = folder + "/data";
    // The order matters: mkdir makes one level at a time, so the job's folder must exist before
    // its data folder.
    for (const auto& [path, leaf] : {std::pair{folder, job->Name}, std::pair{data, std::string("data")}}) {
        if (auto error = make_folder(path, leaf)) {
            log().Critical("Cannot create directory '%s', '%s'", path, error);
            return {folder,
                    common::Error("Cannot create directory '" + path + "', '" + error.message() + "'")};
        }
    }
    if (auto error = PrepareReportFolder(data, job, now))
        return {folder, error};
    return folder;
}

// Works out the job's time range at `now` and stores it with a copy of the job in meta.json. The
// data folder must already exist.
common::Error PrepareReportFolder(const std::string& data_folder, const SchedulerJob* job,
                                  std::chrono::system_clock::time_point now)
{
    if (!job)
        return critical("Cannot prepare folder for a nil job.", "");
    auto interval = job->GetStartEndTime(now);
    if (interval.error)
        return critical("Cannot identify start and end time for the report '%s'", interval.error.message());
    // Both build times below come from this one whole-second value, so they name the same instant,
    // once in UTC and once in local time.
    const auto whole = ReportTime::FromClock(now, true).Seconds;
    ReportInfo info;
    info.Id = job->Name;
    info.Name = job->Name;
    info.Start = Date{interval.value.Start};
    info.End = Date{interval.value.End};
    info.Template = job->Template;
    info.BuiltOn = ReportTime{whole, 0, true}.Rfc3339();
    info.BuiltOnLocal = ReportTime{whole, 0, false}.Rfc3339();
    info.Job = *job;
    if (auto error = common::Serialize(data_folder + "/meta.json", info))
        return critical("Cannot serialize report information '%s'", error.message());
    return {};
}

// Blocks until the program ends; it is the thread in StartReport that makes it asynchronous. The
// error returned is that of the run, even when the failed file cannot be written.
common::Error generateLocalReportAsync(const std::string& program, const std::vector<std::string>& argv,
                                       const std::string& data_folder)
{
    auto result = common::RunCommand(program, argv);
    if (!result.error)
        return {};
    // A failure the runner recorded itself is kept as it stands.
    const std::string path = data_folder + "/failed";
    // O_EXCL makes the existence test and the creation one step, so a file the runner wrote is not
    // overwritten. This relies on StartReport having removed the file of the previous run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // EEXIST is the expected case of a failure already recorded, so it is not logged.
        if (errno != EEXIST)
            log().Error("Cannot write the failed status '%s'", common::SystemError("open", path, errno));
        return result.error;
    }
    ::fchmod(fd, 0644);
    if (auto error = common::WriteAll(fd, result.error.message() + result.output, path))
        log().Error("Cannot write the failed status '%s'", error);
    ::close(fd);
    return result.error;
}

void Progress::update(double amount)
{
    currentSize += amount;
    const double percentage = currentSize / overallSize * 100;
    if (percentage > lastPercentage + 5) {
        lastPercentage = percentage;
        // The cap at 99 leaves 100 to finish(), so a total estimated too low does not show a
        // report as complete while it still runs.
        write(static_cast<std::int64_t>(std::min(percentage, 99.0)));
    }
}

void Progress::finish()
{
    currentSize = overallSize;
    lastPercentage = 100;
    write(100);
}

void Progress::write(std::int64_t percentage)
{
    // The report goes on without its progress shown; the log says why.
    auto fd = common::OpenForWriting(fileName, 0664, false);
    if (fd.error) {
        log().Error("Cannot write the progress '%s'", fd.error);
        return;
    }
    if (auto error = common::WriteAll(fd.value, std::to_string(percentage), fileName))
        log().Error("Cannot write the progress '%s'", error);
    ::close(fd.value);
}

// Builds a JSON array with one object per folder that has a readable data/meta.json. A folder
// without one is skipped with a warning, so one damaged report does not hide the others; only an
// unreadable report directory or a failed dump fails the call.
common::Result<std::string> ReportFolderController::GetSerializedReports()
{
    auto directory = common::MakeDirectoryIfNotExists(reportDirectory, "");
    common::Result<std::vector<common::FileInfo>> entries;
    if (!directory.error)
        entries = common::ReadDir(directory.value);
    if (directory.error || entries.error) {
        log().Error("Cannot read directory '%s'", reportDirectory);
        return {{}, common::Error("Cannot read directory")};
    }
    // Directory order is not defined, so sorting by name keeps the list stable between calls.
    std::sort(entries.value.begin(), entries.value.end(),
              [](const common::FileInfo& a, const common::FileInfo& b) { return a.Name < b.Name; });

    common::Json list = common::Json::array();
    for (const auto& entry : entries.value) {
        if (!entry.IsDir)
            continue;
        const std::string folder = directory.value + "/" + entry.Name;
        const std::string meta = folder + "/data/meta.json";
        struct stat info {};
        if (::stat(meta.c_str(), &info) != 0) {
            log().Warning("Report file is missing '%s'. Skipping directory '%s'",
                          common::SystemError("stat", meta, errno), folder);
            continue;
        }
        ReportStatus status;
        if (auto error = common::Deserialize(meta, status.Info)) {
            log().Warning("Report file cannot be deserialized '%s'. Skipping directory '%s'", error, folder);
            continue;
        }
        const std::string failed = folder + "/data/failed";
        // A missing failed or progress file is normal and leaves the field at its initial value.
        // An unreadable one is logged, and the report is still listed.
        if (exists(failed)) {
            auto text = common::ReadWholeFile(failed);
            if (text.error)
                log().Error("Cannot read the failed status '%s'", text.error);
            else
                status.Failed = text.value;
        }
        const std::string progress = folder + "/data/progress";
        if (exists(progress)) {
            auto text = common::ReadWholeFile(progress);
            if (text.error)
                log().Error("Cannot read the progress status '%s'", text.error);
            else if (!parse_whole(text.value, status.Progress))
                log().Error("Cannot convert the progress status '%s'",
                            "cannot convert \"" + text.value + "\" to a whole number");
        }
        list.push_back(status.ToJson());
    }
    // A runner's output need not be UTF-8; one such byte must not hide every
    // report, so it shows as U+FFFD.
    try {
        return list.dump(-1, ' ', false, common::Json::error_handler_t::replace);
    } catch (const std::exception& error) {
        log().Error("%s", error.what());
        return {{}, common::Error(error.what())};
    }
}

// Returns once the background thread exists; success here says nothing about the report itself,
// whose failure goes to the log and the failed file. From claim() on, each way out has to release
// the name, or the job would count as running until the process ends.
common::Error ReportFolderController::StartReport(const std::string& id)
{
    log().Info("Start report with id '%s'", id);
    auto config = NewConfig(folders);
    if (config.error) {
        log().Critical("Cannot access reporting configuration '%s'", config.error);
        return config.error;
    }
    const auto& jobs = config.value.Jobs;
    const auto job =
        std::find_if(jobs.begin(), jobs.end(), [&](const SchedulerJob& j) { return j.Name == id; });
    if (job == jobs.end())
        return critical("Unknown job name '%s'", id);
    if (!IsValidJobName(id))
        return critical("Invalid job name '%s'", id);
    // Two runs of one job would write one folder.
    if (!claim(id))
        return critical("Report '%s' is already running", id);

    // `job` points into `config`, which lives until this function returns. The thread below
    // therefore gets copies of strings and not the job.
    auto folder = CreateReportFolder(reportDirectory, &*job);
    if (folder.error) {
        release(id);
        log().Critical("Cannot create report folder '%s'", folder.error);
        return folder.error;
    }
    const std::string runner = folders.Bin + "/report";
    if (auto error = check_runner(runner)) {
        release(id);
        log().Critical("Cannot find the report binary '%s'", error);
        return error;
    }
    const std::string data = folder.value + "/data";
    ::unlink((data + "/failed").c_str());

    std::vector<std::string> argv = {"report", "-id=" + id, "-directory=" + folder.value};
    if (log().IsEnabledFor(common::LogLevel::Debug))
        argv.push_back("-verbose");
    try {
        // Captures by value because the thread is detached and outlives this call's locals.
        std::thread([runner, argv, data, id] {
            // Logged before the run counts as ended, so whoever waits for it finds the line.
            if (auto error = generateLocalReportAsync(runner, argv, data))
                log().Error("Report '%s' failed: %s", id, error);
            release(id);
        }).detach();
    } catch (const std::system_error& error) {
        release(id);
        return critical("Cannot start report '%s'", error.what());
    }
    log().Info("Report '%s' started", id);
    return {};
}

// A snapshot: the run may end right after the lock is dropped.
bool IsReportRunning(const std::string& name)
{
    std::lock_guard guard(runs().lock);
    return runs().names.count(name) != 0;
}

// Returns true as soon as no job runs, at once if none does, and false if some still run at the
// timeout. The predicate is tested under the lock and again after each wake-up, so a spurious one
// does no harm.
bool WaitForReports(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(runs().lock);
    return runs().changed.wait_for(guard, timeout, [] { return runs().names.empty(); });
}

} // namespace reporting
