#pragma once

#include "common/error.h"
#include "common/files.h"
#include "monitoring/channel.h"
#include "monitoring/event.h"
#include "monitoring/surfing_record.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitoring {

// Persistent stage: a run of consecutive events of one event file in a
// batch. The store records per file (name and digest) how many of its
// events it holds, in the transaction that stores them, so a file read
// again after a crash adds nothing twice.
struct FilePiece {
    std::string Path;
    std::string Name;      // the file's name in the folder
    std::string Digest;    // SHA-256 of the file's bytes, in hex
    std::size_t First = 0; // index in the file of the piece's first event
    std::size_t Count = 0; // events in the piece, records or not
    std::size_t Begin = 0; // its records: Records[Begin, End)
    std::size_t End = 0;
    bool Last = false; // the file's last piece
};

// Records of event files, handed from a source to its sinks and then only
// read. A batch holds whole files, but for a file of more than
// piece_events events, which comes in pieces.
struct Batch {
    std::vector<SurfingRecord> Records;
    // Persistent stage: each record's event index in its file, and the
    // pieces the records came from; a file is removed once the sink has
    // acknowledged its last piece.
    std::vector<std::size_t> EventIndex;
    std::vector<FilePiece> Files;
};
using BatchPtr = std::shared_ptr<const Batch>;
using BatchQueue = Channel<BatchPtr>;

// Capacity of every queue between the tasks.
inline constexpr std::size_t queue_capacity = 2;
// Records per batch before it is handed on (cut after whole files).
inline constexpr std::size_t batch_records = 500;
// Files taken in one scan beyond which the stage warns that it falls behind.
inline constexpr std::size_t files_warning = 100;
// Where files that cannot be read or decoded are moved, under the folder.
inline constexpr const char* bad_folder = "bad";
// Events of one file decoded and handed on at a time: a larger file is read
// in pieces, so memory does not grow with the size of a file.
inline constexpr std::size_t piece_events = 1000;
// Persistent stage: while the store cannot be written, the event files kept
// for it may take this many bytes; beyond, the oldest go.
inline constexpr std::uint64_t default_backlog_limit = std::uint64_t(1) << 30;
// Persistent stage: how often the waiting files are reported while the
// store cannot be written.
inline constexpr std::chrono::seconds backlog_report_period{60};

// The one rule for the names of event files: the filter daemon's finished
// files end in "monitor" (never "monitor.now"); the persistent stage takes
// those names followed by ".p".
bool IsEventFileName(std::string_view name);
bool IsReadEventFileName(std::string_view name);

// Scans the monitor folder on a timer and hands the records of its event
// files on in batches. The realtime stage takes the finished "*monitor"
// files and renames each to "<name>.p" once read; the persistent stage takes
// the "*monitor.p" files and removes each once its sink has acknowledged the
// file's last piece. Only regular files are taken, and only once they have
// not changed for one turn; anything else of such a name, and a file that
// cannot be read or decoded, goes to "bad/".
class FileEventSource {
public:
    enum class Stage { Realtime, Persistent };

    FileEventSource(Stage stage, bool anonymize, std::chrono::milliseconds period, std::string directory,
                    WaitGroup& finished, std::uint64_t backlog_limit = default_backlog_limit);
    ~FileEventSource();
    FileEventSource(const FileEventSource&) = delete;
    FileEventSource& operator=(const FileEventSource&) = delete;

    // Checks the folder and starts the scan task.
    common::Error Start();
    // Tells the task to end after its current scan; does not wait.
    void Stop();
    // Waits for the task's end (after Stop).
    void Join();
    bool Started() const { return thread_.joinable(); }

    // The output queue; closed by the task when it ends.
    BatchQueue& SurfingRecords() { return output_; }

    // Persistent stage: the batch's events are committed (or were before),
    // so files whose last piece it holds go.
    void Acknowledge(const Batch& batch);
    // Persistent stage: the batch could not be stored; its files stay and
    // a later scan hands them on again. Until a batch is stored again, a
    // scan hands on one batch only and keeps the files within the backlog
    // limit.
    void Release(const Batch& batch);

    // One pass over the folder (the task runs it on every tick).
    void Scan();

    const std::string& Directory() const { return directory_; }

private:
    // What a scan saw of a file, to tell whether it changed since.
    struct Seen {
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtime = 0; // nanoseconds
        bool operator==(const Seen&) const = default;
    };
    // Persistent stage: a file with pieces handed on.
    struct InFlight {
        std::size_t pieces = 0; // not yet acknowledged or released
        bool failed = false;    // a piece was not stored
        bool complete = false;  // its last piece was stored
        bool handed = false;    // the scan is done with it: no piece to come
    };

    bool takes(const std::string& name) const;
    void run();
    void move_to_bad(const std::string& path, const std::string& name);
    void send(std::shared_ptr<Batch>& batch);
    bool store_down();
    void limit_backlog(std::vector<common::FileInfo>& entries);
    // Under mutex_: the file is done with once every piece handed on came
    // back; it goes when all of it is stored.
    void settle(std::map<std::string, InFlight>::iterator file);

    const Stage stage_;
    const bool anonymize_;
    const std::chrono::milliseconds period_;
    const std::string directory_;
    WaitGroup& finished_;
    const std::uint64_t backlog_limit_;
    BatchQueue output_{queue_capacity};
    std::vector<MonitoringEvent> events_;

    // The files of the last scan not taken yet, and when it began.
    std::map<std::string, Seen> seen_;
    std::int64_t last_scan_ns_;
    std::chrono::steady_clock::time_point last_report_{};
    bool reported_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Persistent stage: files handed on and not yet done with.
    std::map<std::string, InFlight> in_flight_;
    // Persistent stage: the last batch could not be stored.
    bool down_ = false;
    std::thread thread_;
};

std::unique_ptr<FileEventSource> NewFileEventSource(bool anonymize, std::int64_t seconds,
                                                    std::string directory, WaitGroup& finished,
                                                    std::uint64_t backlog_limit = default_backlog_limit);
std::unique_ptr<FileEventSource> NewRealTimeFileEventSource(bool anonymize, std::int64_t seconds,
                                                            std::string directory, WaitGroup& finished);

// Fills `events` from one event file.
common::Error readMonitoringEventsFromFile(ArrayOfEvents& events, const std::string& path);

// Reads an event file (a regular file only) in pieces of at most `piece`
// events: `take` gets the index of each piece's first event and whether it
// is the file's last, with the piece's events in `events`. The whole file is
// checked first, so nothing of a broken file is handed on. `digest`, when
// given, gets the SHA-256 of the file's bytes in hex.
common::Error readEventFilePieces(const std::string& path, std::size_t piece,
                                  std::vector<MonitoringEvent>& events,
                                  const std::function<void(std::size_t first, bool last)>& take,
                                  std::string* digest = nullptr);

// One record per event, in order, but for Squid's cache-manager requests and
// events whose time stamp no sink can show (refused with a warning).
std::vector<SurfingRecord> transformToSurfingRecords(const std::vector<MonitoringEvent>& events,
                                                     bool anonymize);

} // namespace monitoring
