/*
 * Wires event sources to sinks and runs them as one unit. Batches from the persistent source go
 * straight to the persistent sink, which reports back whether each was stored. Batches from the
 * realtime source pass through a dispatcher thread that hands each one to both the log queue and
 * the memory queue. Shutdown flows the same way: a stopped source ends its channel, the dispatcher
 * then closes its two queues, and the sinks run out of input. The tasks share finished_, which is
 * waited on before any thread is joined.
 */
#include "monitoring/controller.h"

#include "common/logging.h"

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

} // namespace

Controller::Controller(Config config, const std::string& var, ControllerOptions options)
    : config_(std::move(config))
{
    log().Info("Configuring sources and sinks...");
    const std::string folder = var + "/monitor";
    // A positive ScanPeriod overrides the configured interval; otherwise an UpdateInterval of 5
    // becomes 5000 ms.
    const auto period = options.ScanPeriod.count() > 0
                            ? options.ScanPeriod
                            : std::chrono::milliseconds(std::chrono::seconds(config_.UpdateInterval));
    using Stage = FileEventSource::Stage;
    // The limit is widened to 64 bits before the shift from megabytes to bytes, so a large value
    // does not overflow: 64 becomes 67108864.
    persistentFileEventSource_ =
        std::make_unique<FileEventSource>(Stage::Persistent, config_.AnonymizeUserName, period, folder,
                                          finished_, std::uint64_t(config_.Persistent.BacklogLimitMb) << 20);
    realtimeFileEventSource_ = std::make_unique<FileEventSource>(Stage::Realtime, config_.AnonymizeUserName,
                                                                 period, folder, finished_);
    logSink_ = NewLogSink(var + "/log/access.log", config_.AccessLog, config_.SysLog, logQueue_, finished_,
                          std::move(options.SyslogSockets));
    realtime_ = std::make_shared<SqlRealtime>(common::Normalizer(config_.NormalizeUserName));
    inMemorySink_ = NewInMemorySink(*realtime_, config_.Realtime, memoryQueue_, finished_);
    // A batch's event files go only once its events are committed; a batch
    // that could not be stored is scanned again on the next turn.
    persistentSink_ = NewPersistentSink(
        var, config_.Persistent, persistentFileEventSource_->SurfingRecords(), config_.NormalizeUserName,
        finished_, [source = persistentFileEventSource_.get()](const Batch& batch, bool stored) {
            // The callback holds a raw pointer to the persistent source, so the source must
            // outlive the sink's work; stop_tasks() joins the sink before the members are
            // destroyed.
            if (stored)
                source->Acknowledge(batch);
            else
                source->Release(batch);
        });
    log().Info("New monitoring controller created successfully.");
}

Controller::~Controller()
{
    stop_tasks();
}

common::Error Controller::Start()
{
    log().Info("Starting the monitoring controller");
    // Sinks start before sources, so readers are in place when the first batch arrives. An early
    // return leaves the parts already started running; stop_tasks(), called at the latest by the
    // destructor, ends them.
    persistentSink_->Start();
    if (auto error = logSink_->Start())
        return error;
    if (auto error = inMemorySink_->Start())
        return error;
    if (auto error = persistentFileEventSource_->Start())
        return error;
    if (auto error = realtimeFileEventSource_->Start())
        return error;
    log().Info("Starting monitoring controller dispatch loop");
    // Counted before the thread exists; otherwise a Wait() could return before the dispatcher had
    // registered itself. dispatch() makes the matching Done() call.
    finished_.Add(1);
    dispatcher_ = std::thread([this] { dispatch(); });
    log().Info("Monitoring contoller started");
    return {};
}

void Controller::dispatch()
{
    log().Info("Monitoring controller dispatcher running...");
    auto& input = realtimeFileEventSource_->SurfingRecords();
    while (auto batch = input.Receive()) {
        // The log queue is served from the intact batch first; the move into the memory queue must
        // come last because it may empty the batch.
        logQueue_.Send(*batch);
        memoryQueue_.Send(std::move(*batch));
    }
    log().Info("Monitoring controller dispatcher stopping...");
    logQueue_.Close();
    memoryQueue_.Close();
    finished_.Done();
    log().Info("Monitoring controller dispatcher stopped");
}

void Controller::Stop()
{
    if (stopped_)
        return;
    log().Info("Stopping monitoring controller");
    log().Info("Stopping realtime file event source");
    // stop_tasks() stops both sources again, so their Stop() has to accept a second call.
    realtimeFileEventSource_->Stop();
    log().Info("Realtime file event source stopped");
    log().Info("Stopping persistent file event source");
    persistentFileEventSource_->Stop();
    log().Info("Persistent file event source stopped");
    log().Info("Waiting for other sinks to stop");
    stop_tasks();
    log().Info("Sinks stopped");
    log().Info("Monitoring controller stopped");
}

void Controller::stop_tasks()
{
    if (stopped_)
        return;
    // Set before the work begins, so the destructor finds nothing left to do after an explicit
    // Stop().
    stopped_ = true;
    realtimeFileEventSource_->Stop();
    persistentFileEventSource_->Stop();
    // Queues whose one writer never started are closed here, so the tasks
    // reading them end as well.
    if (!realtimeFileEventSource_->Started())
        realtimeFileEventSource_->SurfingRecords().Close();
    if (!persistentFileEventSource_->Started())
        persistentFileEventSource_->SurfingRecords().Close();
    if (!dispatcher_.joinable()) {
        logQueue_.Close();
        memoryQueue_.Close();
    }
    // Must follow the closing of the queues above, or tasks still waiting for input would never
    // finish. The joins come after it because a thread can still be running its last lines after
    // Done().
    finished_.Wait();
    realtimeFileEventSource_->Join();
    persistentFileEventSource_->Join();
    if (dispatcher_.joinable())
        dispatcher_.join();
    persistentSink_->Join();
    inMemorySink_->Join();
    logSink_->Join();
}

common::Result<std::unique_ptr<Controller>> NewController(const std::string& bin, const std::string& etc,
                                                          const std::string& var, const std::string& distrib,
                                                          ControllerOptions options)
{
    auto config = NewConfig(bin, etc, var, distrib);
    if (config.error)
        return {nullptr, config.error};
    // The file's permissions matter here only when it holds a password.
    if (!config.value.Persistent.MySQL.Password.empty())
        WarnIfReadableByOthers(etc + "/traffic/monitor.json");
    return std::make_unique<Controller>(std::move(config.value), var, std::move(options));
}

} // namespace monitoring
