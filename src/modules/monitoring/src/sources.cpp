/*
 * Reads event files from a directory and turns them into batches of surfing records for whoever
 * drains the output channel. A worker thread scans once per period; a settled file is decoded in
 * pieces, converted and sent. The realtime stage takes names ending in "monitor" and adds ".p",
 * which hands them to the persistent stage. That stage normally deletes a file once Acknowledge
 * has covered all its pieces, while Release keeps it for another read. mutex_ guards in_flight_,
 * down_ and the stop flag; other scan state is used without it, so scans must not overlap.
 */
#include "monitoring/sources.h"

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <mbedtls/sha256.h>
#include <optional>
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
    // gethostname may cut a long name without ending it; the last byte is kept out of its reach
    // and stays zero.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        log().Error("Cannot get the host name '%s'. Use 'localhost' instead.", std::strerror(errno));
        return "localhost";
    }
    return name;
}

// Appends the records of `events`, the first of which is event `first` of
// the file at `path`; `index`, when given, gets each record's event index.
void append_records(const std::vector<MonitoringEvent>& events, bool anonymize,
                    std::vector<SurfingRecord>& out, const std::string& path,
                    std::vector<std::size_t>* index = nullptr, std::size_t first = 0)
{
    const std::string server = host_name();
    std::size_t refused = 0;
    std::int64_t example = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& event = events[i];
        // Squid's own cache-manager requests are no one's surfing.
        if (event.Url.rfind("cache_object://", 0) == 0)
            continue;
        // A time no sink can write as a date: refused here, so that the
        // access log, the system log and both stores agree.
        if (!event.TimestampInRange()) {
            if (refused++ == 0)
                example = event.Timestamp;
            continue;
        }
        out.emplace_back().Init(event, server, anonymize);
        // Skipped events leave no record, so a record's position no longer tells its event: with
        // first = 100 and the second of three events skipped, index gets 100 and 102.
        if (index != nullptr)
            index->push_back(first + i);
    }
    if (refused != 0)
        log().Warning("Refused %d events of '%s' whose time stamp is out of range, such as %d", refused, path,
                      example);
}

// SHA-256 of the bytes fed, in hex.
class Digest {
public:
    Digest()
    {
        mbedtls_sha256_init(&ctx_);
        mbedtls_sha256_starts_ret(&ctx_, 0);
    }
    ~Digest() { mbedtls_sha256_free(&ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const char* data, std::size_t size)
    {
        mbedtls_sha256_update_ret(&ctx_, reinterpret_cast<const unsigned char*>(data), size);
    }
    // Ends the calculation, so call it once, after the last update. The result has 64 characters,
    // two per byte with the high half first: 0xaf becomes "af".
    std::string hex()
    {
        unsigned char sum[32];
        mbedtls_sha256_finish_ret(&ctx_, sum);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char byte : sum) {
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        return out;
    }

private:
    mbedtls_sha256_context ctx_;
};

// An open event file: regular files only, and never waiting on a FIFO that
// took a regular file's place.
class EventFile {
public:
    ~EventFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Call once per object, as a second call would overwrite fd_ without closing it. When a check
    // after the open fails, the destructor still closes the descriptor.
    common::Error open(const std::string& path)
    {
        path_ = path;
        // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
        // O_NOFOLLOW makes it fail when the last part of the path is a link.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd_ < 0)
            return common::SystemError("open", path, errno);
        struct stat info {};
        if (::fstat(fd_, &info) != 0)
            return common::SystemError("stat", path, errno);
        if (!S_ISREG(info.st_mode))
            return common::Error("open " + path + ": not a regular file");
        return {};
    }
    common::Error rewind()
    {
        if (::lseek(fd_, 0, SEEK_SET) != 0)
            return common::SystemError("seek", path_, errno);
        return {};
    }
    // Bytes for the decoder; read failures are kept apart from decoding ones.
    EventByteSource reader(Digest* digest)
    {
        // The function keeps plain pointers to this object and to the digest, so both must outlive
        // it. A result of 0 means the end of the file; a read interrupted by a signal is tried
        // again.
        return [this, digest](char* into, std::size_t size) -> common::Result<std::size_t> {
            while (true) {
                const auto got = ::read(fd_, into, size);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    read_error_ = common::SystemError("read", path_, errno);
                    return {0, read_error_};
                }
                if (digest != nullptr)
                    digest->update(into, std::size_t(got));
                return std::size_t(got);
            }
        };
    }
    const common::Error& read_error() const { return read_error_; }

private:
    std::string path_;
    int fd_ = -1;
    common::Error read_error_;
};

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

// Nanoseconds since 1970 on the clock that stamps files.
std::int64_t wall_ns()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// File times come from a clock that may lag the wall clock by a tick.
constexpr std::int64_t settle_margin_ns = 20'000'000;

} // namespace

// The first pass decodes the whole file before take is called, so a file that fails there hands
// over nothing. events is the shared buffer: take finds the current piece there and must use it
// before returning. digest, if wanted, is complete before the first call. With 7 events and piece
// = 3 the calls are take(0, false), take(3, false) and take(6, true).
common::Error readEventFilePieces(const std::string& path, std::size_t piece,
                                  std::vector<MonitoringEvent>& events,
                                  const std::function<void(std::size_t first, bool last)>& take,
                                  std::string* digest)
{
    log().Debug("Reading events from the file '%s'...", path);
    events.clear();
    EventFile file;
    // Sorts errors by the first word of their text, so the prefixes must match the wording of the
    // errors from EventFile; only the log line depends on it, and the error is returned as it
    // came.
    auto failed = [&](const common::Error& error) {
        if (file.read_error() || error.message().rfind("open ", 0) == 0 ||
            error.message().rfind("stat ", 0) == 0 || error.message().rfind("seek ", 0) == 0)
            log().Warning("Could not read file '%s'. Error '%s'.", path, error);
        else
            log().Warning("Could not deserialize file '%s'. Error '%s'.", path, error);
        return error;
    };
    if (auto error = file.open(path))
        return failed(error);

    // First pass: the whole file is checked (and its digest taken); a file
    // of one piece is kept as it goes, a larger one only counted.
    std::optional<Digest> sum;
    if (digest != nullptr)
        sum.emplace();
    std::size_t list = 0, count = 0;
    EventStreamHandlers check;
    // Each new list discards the one before, so the last list in the file counts; its position is
    // kept for the second pass.
    check.List = [&](std::size_t at) {
        list = at;
        count = 0;
        events.clear();
    };
    check.Event = [&](std::size_t, MonitoringEvent& event) {
        // Memory stays bounded by one piece: with piece = 3 the fourth event empties the buffer
        // and later ones are only counted.
        if (++count <= piece)
            events.push_back(std::move(event));
        else if (!events.empty())
            events.clear();
    };
    auto source = file.reader(sum ? &*sum : nullptr);
    if (auto error = DecodeEventStream(source, check))
        return failed(error);
    if (sum) {
        // The digest covers every byte, also any after the closing brace.
        char rest[4096];
        while (true) {
            auto got = source(rest, sizeof rest);
            if (got.error)
                return failed(got.error);
            if (got.value == 0)
                break;
        }
        *digest = sum->hex();
    }
    log().Debug("Number of read events: '%d'", count);
    // The events are still in the buffer, so no second read is needed. A file without events also
    // comes here and gives take an empty buffer with last set.
    if (count <= piece) {
        take(0, true);
        return {};
    }

    // Second pass: the events of the file's list, a piece at a time.
    if (auto error = file.rewind())
        return failed(error);
    events.clear();
    std::size_t first = 0, seen = 0;
    EventStreamHandlers pieces;
    pieces.Event = [&](std::size_t at, MonitoringEvent& event) {
        if (at != list)
            return;
        events.push_back(std::move(event));
        ++seen;
        // A full piece waits when it is also the final one, so that the call after decoding can
        // pass it with last = true: 6 events in pieces of 3 give take(0, false) and take(3, true),
        // not a third, empty call.
        if (events.size() == piece && seen < count) {
            take(first, false);
            first = seen;
            events.clear();
        }
    };
    // The digest is finished, so this pass reads without one. An error here can follow pieces
    // already taken, and the caller has to cope with a file handed over in part.
    if (auto error = DecodeEventStream(file.reader(nullptr), pieces))
        return failed(error);
    take(first, true);
    return {};
}

// The largest size_t as piece size puts every event in one piece, so take runs once, after the
// whole file has decoded; on an error events stays empty.
common::Error readMonitoringEventsFromFile(ArrayOfEvents& events, const std::string& path)
{
    events.Events.clear();
    std::vector<MonitoringEvent> piece;
    return readEventFilePieces(path, std::size_t(-1), piece, [&](std::size_t, bool) {
        std::move(piece.begin(), piece.end(), std::back_inserter(events.Events));
    });
}

bool IsEventFileName(std::string_view name)
{
    return ends_with(name, "monitor");
}

// The ending is known to be there before its 2 characters are cut: "a.monitor.p" is tested again
// as "a.monitor", which matches.
bool IsReadEventFileName(std::string_view name)
{
    return ends_with(name, ".p") && IsEventFileName(name.substr(0, name.size() - 2));
}

std::vector<SurfingRecord> transformToSurfingRecords(const std::vector<MonitoringEvent>& events,
                                                     bool anonymize)
{
    std::vector<SurfingRecord> records;
    records.reserve(events.size());
    append_records(events, anonymize, records, "(events)");
    return records;
}

// last_scan_ns_ starts at the time of construction, so files clearly older than this object count
// as settled in the first scan.
FileEventSource::FileEventSource(Stage stage, bool anonymize, std::chrono::milliseconds period,
                                 std::string directory, WaitGroup& finished, std::uint64_t backlog_limit)
    : stage_(stage), anonymize_(anonymize), period_(period), directory_(std::move(directory)),
      finished_(finished), backlog_limit_(backlog_limit), last_scan_ns_(wall_ns())
{
    log().Info(texts(stage_).created_folder, directory_);
    log().Info(texts(stage_).created);
}

// The worker uses this object, so it has to end before the members go. Both calls do nothing when
// the thread never started or was joined already.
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
    // Counted before the thread exists, so a waiter cannot miss it; run calls Done at its end.
    finished_.Add(1);
    thread_ = std::thread([this] { run(); });
    log().Info(t.started);
    return {};
}

// Only asks the worker to end; Join waits for it. A scan in progress is finished first, because
// run looks at the flag between scans.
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

// Takes no lock: the worker needs mutex_ to finish, so holding it while waiting would block both.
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
            // Returns true only for a stop and false when the time is up. The lock ends with this
            // block, since Scan locks mutex_ itself.
            if (wake_.wait_until(lock, next, [&] { return stopping_; }))
                break;
        }
        Scan();
        // Ticks missed during a slow scan collapse into one immediate scan.
        next += period_;
        // With a period of 10 s and a first scan from 10 to 35, next would be 20; it becomes 35,
        // so one scan follows at once and the one after is due at 45.
        if (const auto now = clock::now(); next < now)
            next = now;
    }
    const auto& t = texts(stage_);
    log().Info(t.exiting);
    // Closed before Done, so once the wait group is through this source sends no further batch.
    output_.Close();
    log().Info(t.loop_stopped);
    finished_.Done();
}

bool FileEventSource::takes(const std::string& name) const
{
    return stage_ == Stage::Realtime ? IsEventFileName(name) : IsReadEventFileName(name);
}

// If the move fails the file stays where it is and a later scan meets it again. A file of the same
// name already in the folder is replaced by rename.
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

bool FileEventSource::store_down()
{
    std::lock_guard lock(mutex_);
    return down_;
}

// Files in flight count toward the total but are not removed, as the consumer may still be storing
// them. With a limit of 100 and waiting files of 40, 50 and 30 bytes, the oldest goes, leaving 80.
// Removed files also leave entries, so Scan does not look for them afterwards.
void FileEventSource::limit_backlog(std::vector<common::FileInfo>& entries)
{
    std::uint64_t total = 0;
    std::size_t files = 0;
    for (const auto& entry : entries)
        if (!entry.IsDir && takes(entry.Name)) {
            total += std::uint64_t(entry.Size);
            ++files;
        }
    const auto now = std::chrono::steady_clock::now();
    if (!reported_ || now - last_report_ >= backlog_report_period) {
        log().Warning(
            "The persistent store cannot be written: %d event files of %d bytes wait for it in '%s'", files,
            total, directory_);
        last_report_ = now;
        reported_ = true;
    }
    if (total <= backlog_limit_)
        return;
    // Oldest first, as the entries are sorted.
    std::size_t removed = 0, dropped = 0;
    std::vector<MonitoringEvent> events;
    for (auto it = entries.begin(); it != entries.end() && total > backlog_limit_;) {
        const std::string path = directory_ + "/" + it->Name;
        bool busy = false;
        {
            std::lock_guard lock(mutex_);
            busy = in_flight_.count(path) != 0;
        }
        if (it->IsDir || !takes(it->Name) || busy) {
            ++it;
            continue;
        }
        // The file is decoded just to tell how many events are lost; a new list restarts the
        // count, as in readEventFilePieces.
        std::size_t count = 0;
        EventFile file;
        if (!file.open(path)) {
            EventStreamHandlers counting;
            counting.List = [&](std::size_t) { count = 0; };
            counting.Event = [&](std::size_t, MonitoringEvent&) { ++count; };
            if (DecodeEventStream(file.reader(nullptr), counting))
                count = 0; // a broken file holds no event that could be stored
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            log().Warning("Could not remove event file '%s' '%s'", path, std::strerror(errno));
            ++it;
            continue;
        }
        total -= std::min(total, std::uint64_t(it->Size));
        ++removed;
        dropped += count;
        it = entries.erase(it);
    }
    if (removed != 0)
        log().Error(
            "The event files waiting for the persistent store passed %d bytes: removed the %d oldest, "
            "%d events dropped",
            backlog_limit_, removed, dropped);
}

void FileEventSource::Scan()
{
    // Taken before the listing, so a file written while this scan runs is still newer than
    // last_scan_ns_ next time.
    const std::int64_t started = wall_ns();
    auto listed = common::ReadDir(directory_);
    if (listed.error) {
        log().Error("Could not read the monitoring directory '%s', reason '%v'", directory_, listed.error);
        return;
    }
    common::SortByTime(listed.value);
    // While the store cannot be written, one batch at a time tells when it
    // can again; the rest wait, within the backlog limit.
    const bool down = stage_ == Stage::Persistent && store_down();
    bool waiting = false;
    if (!down)
        reported_ = false; // the next outage is reported at once
    if (down) {
        limit_backlog(listed.value);
        std::lock_guard lock(mutex_);
        waiting = !in_flight_.empty();
    }

    auto batch = std::make_shared<Batch>();
    batch->Records.reserve(batch_records);
    std::size_t files = 0;
    bool sent = false;
    std::map<std::string, Seen> seen;
    for (const auto& entry : listed.value) {
        if (entry.IsDir || !takes(entry.Name))
            continue;
        if (down && (sent || waiting))
            break;
        const std::string path = directory_ + "/" + entry.Name;
        if (stage_ == Stage::Persistent) {
            std::lock_guard lock(mutex_);
            // A file in flight stays in the directory until settle removes it, so without this
            // test its events would be sent twice.
            if (in_flight_.count(path) != 0)
                continue;
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue; // gone since the listing
        if (!S_ISREG(info.st_mode)) {
            // A FIFO would block the intake, a link could lead anywhere.
            log().Warning("The event file '%s' is not a regular file", path);
            move_to_bad(path, entry.Name);
            continue;
        }
        // Taken once it has not changed for one turn: written before the
        // last scan began, or the same as that scan saw it. A file written
        // in place is so not read half-written.
        const Seen now{std::uint64_t(info.st_ino), std::int64_t(info.st_size),
                       std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
        const auto before = seen_.find(entry.Name);
        // Example: the last scan began at 10.000 s and the margin is 20 ms. A file changed at
        // 9.970 is taken; one changed at 9.990 waits unless the last scan noted the same inode,
        // size and time.
        if (now.mtime >= last_scan_ns_ - settle_margin_ns &&
            (before == seen_.end() || !(before->second == now))) {
            seen.emplace(entry.Name, now);
            continue;
        }

        std::string digest;
        std::size_t read = 0, pieces = 0;
        const bool persistent = stage_ == Stage::Persistent;
        auto take = [&](std::size_t first, bool last) {
            read += events_.size();
            // The last piece is then never registered, so complete stays false and settle keeps
            // the file for a later scan.
            if (down && sent)
                return; // the rest of the file waits for the store
            const std::size_t begin = batch->Records.size();
            append_records(events_, anonymize_, batch->Records, path,
                           persistent ? &batch->EventIndex : nullptr, first);
            if (persistent) {
                // True when the file's one piece gave no record; pieces stays 0 and the file is
                // deleted below.
                if (first == 0 && last && batch->Records.size() == begin)
                    return; // nothing to commit: the file can go at once
                FilePiece piece{path, entry.Name, digest, first, events_.size(), begin, batch->Records.size(),
                                last};
                batch->Files.push_back(std::move(piece));
                ++pieces;
                std::lock_guard lock(mutex_);
                // Counted before the batch can be sent, as the consumer may acknowledge it right
                // away from another thread.
                ++in_flight_[path].pieces;
            }
            // Tested between pieces, so a piece is never split over two batches and a batch can
            // exceed batch_records by up to one piece.
            if (batch->Records.size() > batch_records) {
                send(batch);
                sent = true;
            }
        };
        const auto error =
            readEventFilePieces(path, piece_events, events_, take, persistent ? &digest : nullptr);
        ++files;
        if (pieces != 0) {
            std::lock_guard lock(mutex_);
            const auto it = in_flight_.find(path);
            // Tells settle that no more pieces will come. Until then it keeps the entry even if
            // every piece so far was answered, so the find above succeeds.
            it->second.handed = true;
            settle(it);
        }
        if (error) {
            log().Warning("Error reading the file '%s' '%s'", path, error);
            // Kept for a look by hand instead of being lost unread.
            move_to_bad(path, entry.Name);
            continue;
        }
        log().Debug("Read %d events", read);
        if (stage_ == Stage::Realtime) {
            const std::string taken = path + ".p";
            if (std::rename(path.c_str(), taken.c_str()) != 0)
                log().Warning("Could not rename event file '%s' '%s'", path, std::strerror(errno));
        } else if (pieces == 0) {
            // Nothing to commit: the file can go at once.
            if (::unlink(path.c_str()) != 0)
                log().Warning("Could not remove event file '%s' '%s'", path, std::strerror(errno));
        }
    }
    seen_ = std::move(seen);
    last_scan_ns_ = started;
    if (files > files_warning)
        for (const char* line : texts(stage_).behind)
            log().Warning(line);
    // Files is tested too: the last piece of a larger file may have no records, yet its answer is
    // needed to complete the file.
    if (!batch->Records.empty() || !batch->Files.empty())
        send(batch);
}

// Call with mutex_ held, and do not use the iterator afterwards, as the entry may be erased. The
// entry lives until the scan has handed over all pieces and each has been answered; the file is
// deleted only if the last piece was stored and none failed.
void FileEventSource::settle(std::map<std::string, InFlight>::iterator it)
{
    const auto& file = it->second;
    if (file.pieces != 0 || !file.handed)
        return;
    // Read again by a later scan unless all of it is stored (what is stored
    // of it already is skipped then).
    if (file.complete && !file.failed && ::unlink(it->first.c_str()) != 0 && errno != ENOENT)
        log().Warning("Could not remove event file '%s' '%s'", it->first, std::strerror(errno));
    in_flight_.erase(it);
}

// For a batch that was stored. One success ends the outage, so the next scan is no longer held to
// a single batch.
void FileEventSource::Acknowledge(const Batch& batch)
{
    std::lock_guard lock(mutex_);
    if (down_)
        log().Info("The persistent store can be written again");
    down_ = false;
    for (const auto& piece : batch.Files) {
        const auto it = in_flight_.find(piece.Path);
        if (it == in_flight_.end())
            continue;
        it->second.complete = it->second.complete || piece.Last;
        it->second.pieces -= it->second.pieces > 0 ? 1 : 0;
        settle(it);
    }
}

// For a batch that could not be stored. failed stays set, so the file is kept even if its other
// pieces are acknowledged, and down_ makes the next scan send a single trial batch.
void FileEventSource::Release(const Batch& batch)
{
    std::lock_guard lock(mutex_);
    down_ = true;
    for (const auto& piece : batch.Files) {
        const auto it = in_flight_.find(piece.Path);
        if (it == in_flight_.end())
            continue;
        it->second.failed = true;
        it->second.pieces -= it->second.pieces > 0 ? 1 : 0;
        settle(it);
    }
}

std::unique_ptr<FileEventSource> NewFileEventSource(bool anonymize, std::int64_t seconds,
                                                    std::string directory, WaitGroup& finished,
                                                    std::uint64_t backlog_limit)
{
    return std::make_unique<FileEventSource>(FileEventSource::Stage::Persistent, anonymize,
                                             std::chrono::seconds(seconds), std::move(directory), finished,
                                             backlog_limit);
}

// Passes no backlog limit, which does not matter in this stage: limit_backlog runs only for the
// persistent one.
std::unique_ptr<FileEventSource> NewRealTimeFileEventSource(bool anonymize, std::int64_t seconds,
                                                            std::string directory, WaitGroup& finished)
{
    return std::make_unique<FileEventSource>(FileEventSource::Stage::Realtime, anonymize,
                                             std::chrono::seconds(seconds), std::move(directory), finished);
}

} // namespace monitoring
