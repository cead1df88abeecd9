#pragma once

#include "history/event.h"
#include "history/event_view.h"
#include "history/file_system.h"
#include "history/options.h"
#include "history/packed_events.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace history {

// The activity writer as the ICAP connections see it.
class iwriter {
public:
    // Queues a copy of `e`; returns at once, never waits for the disk.
    virtual void write(const event& e) = 0;
    // The same for an event its caller is done with, which moves into the queue.
    virtual void write(event&& e) { write(static_cast<const event&>(e)); }
    // The same for a record whose texts belong to the caller until it returns.
    virtual void write(const event_view& e) { write(e.to_event()); }
    virtual ~iwriter() = default;
};

// Collaborators of the writer thread; tests shorten the idle pause and hand
// in a file system that fails on demand.
struct writer_settings {
    std::chrono::milliseconds idle_interval{1000};
    std::shared_ptr<ifile_system> fs = local_file_system();
    // Events kept while files cannot be written (a full disk); beyond it the
    // oldest go, so a long outage cannot exhaust memory.
    std::size_t max_kept_events = 100000;
    // Queued bytes (packed records) that end the idle pause early, so a burst
    // of events is written in files of a few thousand instead of being held
    // for a whole pause.
    std::size_t wake_bytes = std::size_t{1} << 20;
};

// Queues events from any thread and writes them from a thread of its own,
// everything queued so far as one monitor event file per turn. The queue holds
// packed records (packed_events), copied in by the producer, which keeps no
// part of its event. A batch whose file could not be written is kept and tried
// again with the next turn; the last events are written when the writer stops.
class writer final : public iwriter {
public:
    writer(const options& opts, writer_settings settings);
    ~writer() override;
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void write(const event& e) override;
    void write(event&& e) override;
    void write(const event_view& e) override;

    // Starts the thread; called once by the factory.
    void start();

private:
    // Copies a packed record into the queue under the lock.
    void enqueue(packed_events::record& record);
    void thread_proc();
    // Writes `pending` as one file; true when it was published or must be
    // dropped (no monitor folder), false when it should be tried again.
    bool write_batch(const options& opts, packed_events& pending);
    // Sleeps the idle pause; a full queue (wake_bytes) ends it early unless
    // the pause is the wait before retrying a failed file.
    void wait_idle(bool early_wake);

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
    packed_events queue_;
    bool wake_sent_ = false; // the queue reached wake_bytes and the thread was woken
    options options_;
    const writer_settings settings_;
    bool failing_ = false; // writer thread only: the last attempt failed
};

struct activity_factory {
    static std::shared_ptr<iwriter> create(const options& opts);
    static std::shared_ptr<iwriter> create(const options& opts, writer_settings settings);
};

} // namespace history
