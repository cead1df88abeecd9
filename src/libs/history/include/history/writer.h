#pragma once

#include "history/event.h"
#include "history/file_system.h"
#include "history/options.h"

#include <chrono>
#include <condition_variable>
#include <list>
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
};

// Queues events from any thread and writes them from a thread of its own,
// everything queued so far as one monitor event file per turn. A batch whose
// file could not be written is kept and tried again with the next turn; the
// last events are written when the writer stops.
class writer final : public iwriter {
public:
    writer(const options& opts, writer_settings settings);
    ~writer() override;
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void write(const event& e) override;
    void write(event&& e) override;

    // Starts the thread; called once by the factory.
    void start();

private:
    void thread_proc();
    // Writes `pending` as one file; true when it was published or must be
    // dropped (no monitor folder), false when it should be tried again.
    bool write_batch(const options& opts, std::list<event>& pending);
    void wait_idle();

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
    std::list<event> queue_;
    options options_;
    const writer_settings settings_;
    bool failing_ = false; // writer thread only: the last attempt failed
};

struct activity_factory {
    static std::shared_ptr<iwriter> create(const options& opts);
    static std::shared_ptr<iwriter> create(const options& opts, writer_settings settings);
};

} // namespace history
