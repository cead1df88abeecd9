#include "monitoring/sources.h"

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

bool ends_with(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        log().Error("Cannot get the host name '%s'. Use 'localhost' instead.", std::strerror(errno));
        return "localhost";
    }
    return name;
}

void append_records(const std::vector<MonitoringEvent>& events, bool anonymize,
                    std::vector<SurfingRecord>& out)
{
    const std::string server = host_name();
    for (const auto& event : events) {
        // Squid's own cache-manager requests are no one's surfing.
        if (event.Url.rfind("cache_object://", 0) == 0)
            continue;
        out.emplace_back().Init(event, server, anonymize);
    }
}

struct Texts {
    const char* created_folder;
    const char* created;
    const char* starting;
    const char* started;
    const char* stopping;
    const char* stopped;
    const char* exiting;
    const char* loop_stopped;
    const char* behind[4];
};

const Texts realtime_texts = {
    "RealTime File Event Source folder '%s'",
    "Realtime file event source created",
    "Starting realtime file event source...",
    "Realtime file event source started",
    "Realtime file event source is stopping",
    "Realtime file event source stopped",
    "Exiting realtime file source loop",
    "Realtime file event source loop is stopped",
    {"The number of files in monitor directory exceeds hundreds.",
     "Probably, the in memory database doesn't keep up with the load.",
     "Try disabling the upload of path and query in WebUI (Monitoring Tab)->Settings->Channels->Realtime",
     "Please uncheck 'Store URL <path/query> into monitoring database'"},
};

const Texts persistent_texts = {
    "File Event Source folder '%s'",
    "File event source created",
    "Starting file event source...",
    "File event source started",
    "File event source is stopping",
    "File event source stopped",
    "Exiting file source loop",
    "File event source loop is stopped",
    {"The number of files in monitor directory exceeds hundreds.",
     "Probably, the database doesn't keep up with the load.",
     "Try disabling the upload of path and query in WebUI (Monitoring Tab)->Settings->Channels->Persistent",
     "Please uncheck 'Store URL <path/query> into monitoring database'"},
};

const Texts& texts(FileEventSource::Stage stage)
{
    return stage == FileEventSource::Stage::Realtime ? realtime_texts : persistent_texts;
}

} // namespace

common::Error readMonitoringEventsFromFile(ArrayOfEvents& events, const std::string& path)
{
    log().Debug("Reading events from the file '%s'...", path);
    auto text = common::ReadWholeFile(path);
    if (text.error) {
        log().Warning("Could not read file '%s'. Error '%s'.", path, text.error);
        return text.error;
    }
    if (auto error = events.UnmarshalJSON(text.value)) {
        log().Warning("Could not deserialize file '%s'. Error '%s'.", path, error);
        return error;
    }
    log().Debug("Number of read events: '%d'", events.Events.size());
    return {};
}

std::vector<SurfingRecord> transformToSurfingRecords(const std::vector<MonitoringEvent>& events,
                                                     bool anonymize)
{
    std::vector<SurfingRecord> records;
    records.reserve(events.size());
    append_records(events, anonymize, records);
    return records;
}

FileEventSource::FileEventSource(Stage stage, bool anonymize, std::chrono::milliseconds period,
                                 std::string directory, WaitGroup& finished)
    : stage_(stage), anonymize_(anonymize), period_(period), directory_(std::move(directory)),
      finished_(finished)
{
    log().Info(texts(stage_).created_folder, directory_);
    log().Info(texts(stage_).created);
}

FileEventSource::~FileEventSource()
{
    Stop();
    Join();
}

common::Error FileEventSource::Start()
{
    const auto& t = texts(stage_);
    log().Info(t.starting);
    struct stat info {};
    if (::stat(directory_.c_str(), &info) != 0) {
        const auto error = common::SystemError("stat", directory_, errno);
        log().Error("Invalid directory '%s'", directory_);
        return error;
    }
    if (!S_ISDIR(info.st_mode)) {
        log().Error("The path '%s' names a file, not a folder", directory_);
        return common::Error("Provided source direcotry '" + directory_ + "' is not a directory");
    }
    if (auto listed = common::ReadDir(directory_); listed.error) {
        log().Error("Could not read the monitoring directory '%s'. Error '%v'.", directory_, listed.error);
        return listed.error;
    }
    finished_.Add(1);
    thread_ = std::thread([this] { run(); });
    log().Info(t.started);
    return {};
}

void FileEventSource::Stop()
{
    std::lock_guard lock(mutex_);
    if (stopping_ || !thread_.joinable())
        return;
    log().Info(texts(stage_).stopping);
    stopping_ = true;
    wake_.notify_all();
    log().Info(texts(stage_).stopped);
}

void FileEventSource::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void FileEventSource::run()
{
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + period_;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [&] { return stopping_; }))
                break;
        }
        Scan();
        // Ticks missed during a slow scan collapse into one immediate scan.
        next += period_;
        if (const auto now = clock::now(); next < now)
            next = now;
    }
    const auto& t = texts(stage_);
    log().Info(t.exiting);
    output_.Close();
    log().Info(t.loop_stopped);
    finished_.Done();
}

bool FileEventSource::takes(const std::string& name) const
{
    if (stage_ == Stage::Realtime)
        return ends_with(name, "monitor");
    return ends_with(name, ".monitor.p");
}

void FileEventSource::move_to_bad(const std::string& path, const std::string& name)
{
    auto folder = common::MakeDirectoryIfNotExists(directory_, bad_folder);
    if (folder.error) {
        log().Warning("Could not move the broken event file '%s' aside: %s", path, folder.error);
        return;
    }
    const std::string target = folder.value + "/" + name;
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        log().Warning("Could not move the broken event file '%s' aside: %s", path,
                      common::SystemError("rename", path, errno));
        return;
    }
    log().Warning("Moved the broken event file '%s' to '%s'", path, target);
}

void FileEventSource::send(std::shared_ptr<Batch>& batch)
{
    log().Debug("Passing %d records for processing", batch->Records.size());
    output_.Send(std::move(batch));
    batch = std::make_shared<Batch>();
    batch->Records.reserve(batch_records);
}

void FileEventSource::Scan()
{
    auto listed = common::ReadDir(directory_);
    if (listed.error) {
        log().Error("Could not read the monitoring directory '%s', reason '%v'", directory_, listed.error);
        return;
    }
    common::SortByTime(listed.value);

    auto batch = std::make_shared<Batch>();
    batch->Records.reserve(batch_records);
    std::size_t files = 0;
    for (const auto& entry : listed.value) {
        if (entry.IsDir || !takes(entry.Name))
            continue;
        const std::string path = directory_ + "/" + entry.Name;
        if (stage_ == Stage::Persistent) {
            std::lock_guard lock(mutex_);
            if (in_flight_.count(path) != 0)
                continue;
        }
        events_.Events.clear();
        const auto error = readMonitoringEventsFromFile(events_, path);
        ++files;
        if (error) {
            log().Warning("Error reading the file '%s' '%s'", path, error);
            // Kept for a look by hand instead of being lost unread.
            move_to_bad(path, entry.Name);
            continue;
        }

        if (stage_ == Stage::Realtime) {
            const std::string taken = path + ".p";
            if (std::rename(path.c_str(), taken.c_str()) != 0)
                log().Warning("Could not rename event file '%s' '%s'", path, std::strerror(errno));
        } else if (events_.Events.empty()) {
            // Nothing to commit: the file can go at once.
            if (::unlink(path.c_str()) != 0)
                log().Warning("Could not remove event file '%s' '%s'", path, std::strerror(errno));
        }

        log().Debug("Read %d events", events_.Events.size());
        const std::size_t before = batch->Records.size();
        append_records(events_.Events, anonymize_, batch->Records);
        if (stage_ == Stage::Persistent && !events_.Events.empty()) {
            if (batch->Records.size() == before) {
                // Only cache-manager events: nothing to commit either.
                if (::unlink(path.c_str()) != 0)
                    log().Warning("Could not remove event file '%s' '%s'", path, std::strerror(errno));
            } else {
                std::lock_guard lock(mutex_);
                in_flight_.insert(path);
                batch->Files.push_back(path);
            }
        }
        if (batch->Records.size() > batch_records)
            send(batch);
    }
    if (files > files_warning)
        for (const char* line : texts(stage_).behind)
            log().Warning(line);
    if (!batch->Records.empty())
        send(batch);
}

void FileEventSource::Acknowledge(const Batch& batch)
{
    for (const auto& path : batch.Files) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            log().Warning("Could not remove event file '%s' '%s'", path, std::strerror(errno));
        // Either way the next scan may look at the name again: a file that
        // could not be removed is read and handed on once more.
        std::lock_guard lock(mutex_);
        in_flight_.erase(path);
    }
}

void FileEventSource::Release(const Batch& batch)
{
    std::lock_guard lock(mutex_);
    for (const auto& path : batch.Files)
        in_flight_.erase(path);
}

std::unique_ptr<FileEventSource> NewFileEventSource(bool anonymize, std::int64_t seconds,
                                                    std::string directory, WaitGroup& finished)
{
    return std::make_unique<FileEventSource>(FileEventSource::Stage::Persistent, anonymize,
                                             std::chrono::seconds(seconds), std::move(directory), finished);
}

std::unique_ptr<FileEventSource> NewRealTimeFileEventSource(bool anonymize, std::int64_t seconds,
                                                            std::string directory, WaitGroup& finished)
{
    return std::make_unique<FileEventSource>(FileEventSource::Stage::Realtime, anonymize,
                                             std::chrono::seconds(seconds), std::move(directory), finished);
}

} // namespace monitoring
