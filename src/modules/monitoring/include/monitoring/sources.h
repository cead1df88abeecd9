#pragma once

#include "common/error.h"
#include "monitoring/channel.h"
#include "monitoring/event.h"
#include "monitoring/surfing_record.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace monitoring {

// Records of whole event files, handed from a source to its sinks and then
// only read.
struct Batch {
    std::vector<SurfingRecord> Records;
    // Persistent stage: the ".monitor.p" files the records came from, removed
    // once the sink acknowledges the batch.
    std::vector<std::string> Files;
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

// Scans the monitor folder on a timer and hands the records of its event
// files on in batches. The realtime stage takes the finished "*monitor"
// files and renames each to "<name>.p" once read; the persistent stage takes
// the "*.monitor.p" files and removes each once its sink has acknowledged the
// batch. A file that cannot be read or decoded goes to "bad/".
class FileEventSource {
public:
    enum class Stage { Realtime, Persistent };

    FileEventSource(Stage stage, bool anonymize, std::chrono::milliseconds period, std::string directory,
                    WaitGroup& finished);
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

    // Persistent stage: the batch's events are committed, so its files go.
    void Acknowledge(const Batch& batch);
    // Persistent stage: the batch could not be stored; its files stay and
    // the next scan hands them on again.
    void Release(const Batch& batch);

    // One pass over the folder (the task runs it on every tick).
    void Scan();

    const std::string& Directory() const { return directory_; }

private:
    bool takes(const std::string& name) const;
    void run();
    void move_to_bad(const std::string& path, const std::string& name);
    void send(std::shared_ptr<Batch>& batch);

    const Stage stage_;
    const bool anonymize_;
    const std::chrono::milliseconds period_;
    const std::string directory_;
    WaitGroup& finished_;
    BatchQueue output_{queue_capacity};
    ArrayOfEvents events_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Persistent stage: files handed on and not yet acknowledged.
    std::set<std::string> in_flight_;
    std::thread thread_;
};

std::unique_ptr<FileEventSource> NewFileEventSource(bool anonymize, std::int64_t seconds,
                                                    std::string directory, WaitGroup& finished);
std::unique_ptr<FileEventSource> NewRealTimeFileEventSource(bool anonymize, std::int64_t seconds,
                                                            std::string directory, WaitGroup& finished);

// Fills `events` from one event file.
common::Error readMonitoringEventsFromFile(ArrayOfEvents& events, const std::string& path);

// One record per event, in order, but for Squid's cache-manager requests.
std::vector<SurfingRecord> transformToSurfingRecords(const std::vector<MonitoringEvent>& events,
                                                     bool anonymize);

} // namespace monitoring
