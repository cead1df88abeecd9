#include "history/writer.h"

#include "history/monitor.h"
#include "kernel_daemon/zrlog.h"

#include <exception>
#include <utility>

namespace history {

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
    // The thread's first turn takes the lock, so it waits until the handle is stored.
    std::lock_guard<std::mutex> guard(lock_);
    thread_ = std::thread([this] { thread_proc(); });
}

void writer::write(const event& e)
{
    std::list<event> node;
    node.push_back(e); // copy outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    queue_.splice(queue_.end(), node);
}

void writer::write(event&& e)
{
    std::list<event> node;
    node.push_back(std::move(e)); // the texts move, nothing is copied
    std::lock_guard<std::mutex> guard(lock_);
    queue_.splice(queue_.end(), node);
}

void writer::wait_idle()
{
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, settings_.idle_interval, [this] { return stopping_; });
}

bool writer::write_batch(const options& opts, std::list<event>& pending)
{
    std::error_code ec;
    try {
        monitor file(opts.folder, settings_.fs);
        ec = file.write(pending);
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
        for (std::size_t i = 0; i < dropped; ++i) {
            pending.pop_front();
        }
        ZRLOG_ERROR << "history::writer - " << dropped
                    << " oldest activity events dropped while the monitor folder cannot be written";
    }
    return false;
}

void writer::thread_proc()
{
    std::list<event> pending; // events not yet published, oldest first
    for (;;) {
        bool stop = false;
        bool had_batch = false;
        bool written = true;
        try {
            options opts;
            std::list<event> fresh;
            {
                std::lock_guard<std::mutex> guard(lock_);
                stop = stopping_;
                opts = options_;
                fresh.swap(queue_);
            }
            pending.splice(pending.end(), fresh);
            if (!pending.empty()) {
                had_batch = true;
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
        // Sleep when there was nothing to do, or before retrying a failed file;
        // after a written batch the next turn starts at once.
        if (!had_batch || !written) {
            wait_idle();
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
