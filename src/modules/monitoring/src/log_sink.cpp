/*
 * Takes batches of surfing records off a queue and writes the chosen ones as text lines to an
 * access log file, to the system log, or to both. Start opens the enabled outputs and then
 * launches one thread, which filters and writes until the queue gives no more batches. That thread
 * closes the outputs itself and reports to the wait group, while Join and the destructor wait for
 * it.
 */
#include "monitoring/log_sink.h"

#include "common/files.h"
#include "common/logging.h"

#include <unistd.h>

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

// User names and URLs are nobody else's business: the access log is made
// readable by the product's group only, whatever the umask.
constexpr mode_t access_log_mode = 0640;

} // namespace

LogSink::LogSink(std::string accesslog, AccessLogConfig file_config, SysLogConfig sys_config,
                 BatchQueue& input, WaitGroup& finish, std::vector<std::string> syslog_sockets)
    : accesslog_(std::move(accesslog)), fileConfig_(std::move(file_config)),
      sysConfig_(std::move(sys_config)), input_(input), finish_(finish),
      syslog_sockets_(std::move(syslog_sockets))
{
    log().Info("Log sink created");
}

LogSink::~LogSink()
{
    // The thread uses fileLog_ until its loop ends, so it must be joined before the descriptor is
    // closed. A descriptor is still open here when Start opened the file and then failed on the
    // system log.
    Join();
    if (fileLog_ >= 0)
        ::close(fileLog_);
}

common::Error LogSink::Start()
{
    log().Info("Starting log sink...");
    if (fileConfig_.Enable) {
        auto opened = common::OpenForWriting(accesslog_, access_log_mode, true);
        if (opened.error)
            return opened.error;
        fileLog_ = opened.value;
    }
    if (sysConfig_.Enable) {
        auto writer = std::make_unique<SysLogImpl>(syslog_sockets_);
        if (auto error = writer->New())
            return error;
        sysLog_ = std::move(writer);
    }
    // Counted before the thread exists, so its Done cannot come ahead of this Add. The early
    // returns above leave the count untouched.
    finish_.Add(1);
    thread_ = std::thread([this] { run(); });
    log().Info("Log sink started");
    return {};
}

void LogSink::Join()
{
    // False before a successful Start and after an earlier join, so the destructor may call Join
    // again.
    if (thread_.joinable())
        thread_.join();
}

void LogSink::run()
{
    log().Info("Running log sink loop");
    const auto file_mask = fileConfig_.ReadModules();
    const auto sys_mask = sysConfig_.ReadModules();
    while (auto batch = input_.Receive()) {
        const auto& records = (*batch)->Records;
        log().Debug("Log sink: received %d events ", records.size());
        if (fileConfig_.Enable) {
            const auto kept = FilterEvents(file_mask, records);
            for (const SurfingRecord* record : kept) {
                const std::string line = record->ToLogString(fileConfig_.StorePath, fileConfig_.StoreQuery);
                // One write per line; a failed write loses that line only.
                [[maybe_unused]] const auto written = ::write(fileLog_, line.data(), line.size());
            }
            log().Debug("Wrote %d events to access log", kept.size());
        }
        if (sysConfig_.Enable) {
            const auto kept = FilterEvents(sys_mask, records);
            std::size_t failed = 0;
            common::Error first_failure;
            for (const SurfingRecord* record : kept) {
                if (auto error =
                        sysLog_->Info(record->ToLogString(sysConfig_.StorePath, sysConfig_.StoreQuery))) {
                    // With 5 records kept and 2 failures, the error line names the first failure
                    // and the debug line counts 3.
                    if (failed++ == 0)
                        first_failure = error;
                }
            }
            // One line per batch, so a system log that is down does not flood ours.
            if (failed > 0)
                log().Error("Could not write %d of %d events to sys log: %s", failed, kept.size(),
                            first_failure);
            log().Debug("Wrote %d events to sys log", kept.size() - failed);
        }
    }
    if (fileConfig_.Enable && fileLog_ >= 0) {
        ::close(fileLog_);
        // Marks the descriptor as closed, so the destructor does not close the same number again,
        // when it may already belong to another file.
        fileLog_ = -1;
    }
    if (sysConfig_.Enable && sysLog_)
        sysLog_->Close();
    // Comes after the outputs are closed, so whoever waits on the group finds them closed.
    finish_.Done();
    log().Info("Log sink stopped");
}

std::unique_ptr<LogSink> NewLogSink(std::string path, const AccessLogConfig& access_config,
                                    const SysLogConfig& syslog_config, BatchQueue& input, WaitGroup& finish,
                                    std::vector<std::string> syslog_sockets)
{
    return std::make_unique<LogSink>(std::move(path), access_config, syslog_config, input, finish,
                                     std::move(syslog_sockets));
}

} // namespace monitoring
