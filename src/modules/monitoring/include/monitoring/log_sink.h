#pragma once

#include "common/error.h"
#include "monitoring/config.h"
#include "monitoring/sources.h"
#include "monitoring/syslog.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace monitoring {

// Writes each record of the batches it receives as one access-log line to
// <var>/log/access.log and as one system-log message, each for the modules
// its section of monitor.json selects.
class LogSink {
public:
    LogSink(std::string accesslog, AccessLogConfig file_config, SysLogConfig sys_config, BatchQueue& input,
            WaitGroup& finish, std::vector<std::string> syslog_sockets = SysLogImpl::DefaultSockets());
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Opens the enabled outputs and starts the task, which ends once the
    // input queue is closed and drained.
    common::Error Start();
    void Join();
    bool Started() const { return thread_.joinable(); }

private:
    void run();

    const std::string accesslog_;
    const AccessLogConfig fileConfig_;
    const SysLogConfig sysConfig_;
    BatchQueue& input_;
    WaitGroup& finish_;
    std::unique_ptr<SysLogImpl> sysLog_;
    std::vector<std::string> syslog_sockets_;
    int fileLog_ = -1;
    std::thread thread_;
};

std::unique_ptr<LogSink> NewLogSink(std::string path, const AccessLogConfig& access_config,
                                    const SysLogConfig& syslog_config, BatchQueue& input, WaitGroup& finish,
                                    std::vector<std::string> syslog_sockets = SysLogImpl::DefaultSockets());

} // namespace monitoring
