#pragma once

#include "common/error.h"
#include "monitoring/channel.h"
#include "monitoring/config.h"
#include "monitoring/log_sink.h"
#include "monitoring/persistent.h"
#include "monitoring/realtime.h"
#include "monitoring/sources.h"
#include "monitoring/sql_realtime.h"
#include "monitoring/syslog.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace monitoring {

// Collaborators a test or the daemon may replace.
struct ControllerOptions {
    std::vector<std::string> SyslogSockets = SysLogImpl::DefaultSockets();
    // The sources' scan period; zero takes update_interval.
    std::chrono::milliseconds ScanPeriod{0};
};

// The monitoring module: two scan stages over <var>/monitor, the dispatcher
// and the sinks. The realtime stage feeds the log sink through the
// dispatcher; the persistent stage's batches wait for the database sink,
// which keeps their files until it has committed them.
class Controller {
public:
    Controller(Config config, const std::string& var, ControllerOptions options);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Starts the sinks, then the sources, then the dispatcher; the first
    // failure is returned with what started before it left running.
    common::Error Start();
    // Stops the sources and returns once every task has ended.
    void Stop();

    const Config& Settings() const { return config_; }
    FileEventSource& PersistentSource() { return *persistentFileEventSource_; }
    // The in-memory store of recent events, lent to the reader of them; the
    // in-memory sink opens it at Start and closes it when it ends.
    std::shared_ptr<SqlRealtime> Realtime() const { return realtime_; }

private:
    void dispatch();
    void stop_tasks();

    Config config_;
    WaitGroup finished_;
    std::unique_ptr<FileEventSource> persistentFileEventSource_;
    std::unique_ptr<FileEventSource> realtimeFileEventSource_;
    BatchQueue logQueue_{queue_capacity};
    std::unique_ptr<LogSink> logSink_;
    std::shared_ptr<SqlRealtime> realtime_;
    BatchQueue memoryQueue_{queue_capacity};
    std::unique_ptr<InMemorySink> inMemorySink_;
    std::unique_ptr<PersistentSink> persistentSink_;
    std::thread dispatcher_;
    bool stopped_ = false;
};

// Reads monitor.json and builds the controller over <var>/monitor.
common::Result<std::unique_ptr<Controller>> NewController(const std::string& bin, const std::string& etc,
                                                          const std::string& var, const std::string& distrib,
                                                          ControllerOptions options = {});

} // namespace monitoring
