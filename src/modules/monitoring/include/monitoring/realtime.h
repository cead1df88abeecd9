#pragma once

#include "common/error.h"
#include "monitoring/channel.h"
#include "monitoring/config.h"
#include "monitoring/sources.h"
#include "monitoring/sql_realtime.h"
#include "monitoring/surfing_record.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitoring {

// The number of recent events kept when limit_record_count is 0.
inline constexpr std::int64_t default_realtime_limit = 100000;

// Keeps the records of the selected modules of each realtime batch in the
// in-memory store and trims it to the newest limit_record_count rows.
class InMemorySink {
public:
    InMemorySink(SqlRealtime& store, RealTimeConfig config, BatchQueue& input, WaitGroup& finish);
    ~InMemorySink();
    InMemorySink(const InMemorySink&) = delete;
    InMemorySink& operator=(const InMemorySink&) = delete;

    common::Error Start();
    void Join();
    bool Started() const { return thread_.joinable(); }

    // The row limit in force (limit_record_count, or the default for 0).
    std::int64_t Limit() const;

    // One batch as the task handles it.
    void Handle(const Batch& batch, bool store_path, bool store_query);

private:
    void run();

    SqlRealtime& realtime_;
    const RealTimeConfig config_;
    BatchQueue& input_;
    WaitGroup& finish_;
    const std::int64_t modules_;
    std::thread thread_;
};

std::unique_ptr<InMemorySink> NewInMemorySink(SqlRealtime& store, const RealTimeConfig& config,
                                              BatchQueue& input, WaitGroup& finish);

// How a sink reports a failure that a tolerance may turn into a debug line.
bool isDiskFull(const common::Error& error);
bool notActive(const common::Error& error);

} // namespace monitoring
