#include "history/writer.h"

#include "history/monitor.h"
#include "kernel_daemon/zrlog.h"

#include <exception>
#include <utility>

namespace history {

namespace {

// The largest packing buffer an ICAP thread keeps for its next event.
constexpr std::size_t keep_record_bytes = std::size_t{64} << 10;

} // namespace

writer::writer(const options& opts, writer_settings settings) : options_(opts), settings_(std::move(settings))
{
}

writer::~writer()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(lock_);
        t = std::move(thread_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (t.joinable()) {
        t.join();
    }
}

void writer::start()
{
    // The thread's first rest takes the lock, so it waits until the handle is stored.
    std::lock_guard<std::mutex> guard(lock_);
    thread_ = std::thread([this] { thread_proc(); });
}

namespace {

// The calling thread's packing buffer, kept for its next event.
packed_events::record& thread_record()
{
    thread_local packed_events::record record;
    return record;
}

} // namespace

void writer::write(const event& e)
{
    // Packed outside the lock, which then covers one copy of the bytes: the
    // ICAP threads all meet at it. The caller frees its strings itself, on
    // its own thread.
    packed_events::record& record = thread_record();
    record.assign(e);
    enqueue(record);
}

void writer::write(const event_view& e)
{
    packed_events::record& record = thread_record();
    record.assign(e);
    enqueue(record);
}

void writer::enqueue(packed_events::record& record)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(record);
        if (!wake_sent_ && queue_.bytes() >= settings_.wake_bytes) {
            wake_sent_ = true;
            wake = true;
        }
    }
    if (record.size() > keep_record_bytes) {
        record = {}; // a rare huge event does not stay with the thread
    }
    if (wake) {
        wake_.notify_all();
    }
}

void writer::write(event&& e)
{
    write(static_cast<const event&>(e));
}

void writer::wait_idle(bool early_wake)
{
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, settings_.idle_interval, [this, early_wake] {
        return stopping_ || (early_wake && queue_.bytes() >= settings_.wake_bytes);
    });
}

bool writer::write_batch(const options& opts, packed_events& pending)
{
    std::error_code ec;
    try {
        monitor file(opts.folder, settings_.fs);
        ec = file.write_packed(pending);
    } catch (const std::exception&) {
        // No monitor folder (or none configured): such batches are dropped.
        pending.clear();
        return true;
    }
    if (!ec) {
        if (failing_) {
            ZRLOG_INFO << "history::writer - monitor event files are written again";
            failing_ = false;
        }
        pending.clear();
        return true;
    }
    if (!failing_) {
        // Logged once per failing spell; the events stay queued meanwhile.
        ZRLOG_ERROR << "history::writer - cannot write a monitor event file in " << opts.folder << ": "
                    << ec.message() << "; " << pending.size() << " events kept for the next attempt";
        failing_ = true;
    }
    if (pending.size() > settings_.max_kept_events) {
        const std::size_t dropped = pending.size() - settings_.max_kept_events;
        pending.drop_front(dropped);
        ZRLOG_ERROR << "history::writer - " << dropped
                    << " oldest activity events dropped while the monitor folder cannot be written";
    }
    return false;
}

void writer::thread_proc()
{
    packed_events pending; // events not yet published, oldest first
    bool written = true;
    for (;;) {
        // Rest before every turn, the first one too: under steady traffic a
        // turn that started at once would find a handful of events and make a
        // file of them, and each file costs the system far more than its
        // events. A full queue ends the pause early, so a burst is written in
        // files of wake_bytes each; before retrying a failed file the whole
        // pause is kept. The stop ends the pause and the last turn writes.
        wait_idle(written);
        bool stop = false;
        written = true;
        try {
            options opts;
            packed_events fresh;
            {
                std::lock_guard<std::mutex> guard(lock_);
                stop = stopping_;
                opts = options_;
                std::swap(fresh, queue_);
                wake_sent_ = false;
            }
            pending.splice(fresh);
            if (!pending.empty()) {
                written = write_batch(opts, pending);
            }
        } catch (...) {
            // Out of memory while copying: keep the thread alive so the queue keeps draining.
            written = false;
        }
        if (stop) {
            try {
                if (!pending.empty()) {
                    ZRLOG_ERROR << "history::writer - " << pending.size()
                                << " activity events were lost at stop";
                }
            } catch (...) {
                // Nothing more can be done for them; the thread must still end cleanly.
            }
            return;
        }
    }
}

std::shared_ptr<iwriter> activity_factory::create(const options& opts)
{
    return create(opts, writer_settings{});
}

std::shared_ptr<iwriter> activity_factory::create(const options& opts, writer_settings settings)
{
    auto w = std::make_shared<writer>(opts, std::move(settings));
    w->start();
    return w;
}

} // namespace history
