// Latency of the recent-events query while the store is written at full
// rate, beside the same query on an idle store (the reference) in the same
// run. The store holds 10,000 or 100,000 rows; each written batch is trimmed
// back to that many (keep 0: filling, no trim).

#include "common/logging.h"
#include "monitoring/sql_realtime.h"
#include "reporting/sql_reader.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

using monitoring::SqlRealtime;
using monitoring::SurfingRecord;

constexpr int batch_size = 200;

std::vector<SurfingRecord> make_batch(std::int64_t first)
{
    std::vector<SurfingRecord> batch(batch_size);
    for (int i = 0; i < batch_size; ++i) {
        auto& r = batch[i];
        const auto n = first + i;
        r.Iid = n;
        r.Timestamp = 1700000000 + n / 50;
        r.Date = "2023-11-14";
        r.Time = "22:13:20";
        r.Hour = 22;
        r.Server = "node1";
        r.Message = "REQMOD";
        r.User_ip = "10.0." + std::to_string(n % 200) + "." + std::to_string(n % 250);
        r.User_name = "user" + std::to_string(n % 500);
        r.Member = "staff";
        r.User_eui = "-";
        r.User_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0";
        r.Size = n % 65536;
        r.Duration = n % 300;
        r.Policy = n % 3 ? "default" : "students";
        r.Module = n % 4 ? "categories" : "adblock";
        r.Level = "headers";
        r.Verdict = n % 5 ? "pass" : "block";
        r.Method = "GET";
        r.Scheme = "https";
        r.Host = "www.site" + std::to_string(n % 3000) + ".example";
        r.Tld = "site" + std::to_string(n % 3000) + ".example";
        r.Path = "/articles/" + std::to_string(n);
        r.Query = "page=2&ref=home";
        r.Ref_scheme = "https";
        r.Ref_host = "www.example.org";
        r.Ref_path = "/";
        r.CategoryFlags = 1ull << (n % 53);
        r.ScanFlags = 63;
    }
    return batch;
}

const SqlRealtime::Extractors parts{
    [](const SurfingRecord& r) { return r.Path; },
    [](const SurfingRecord& r) { return r.Query; },
    [](const SurfingRecord& r) { return r.Ref_path; },
};

void write_batch(SqlRealtime& store, const std::vector<SurfingRecord>& batch, std::int64_t keep)
{
    std::vector<const SurfingRecord*> pointers;
    pointers.reserve(batch.size());
    for (const auto& r : batch)
        pointers.push_back(&r);
    {
        std::lock_guard lock(store.Mutex);
        if (store.Begin() || store.InsertRecords(pointers, parts) || store.Commit())
            std::abort();
    }
    if (keep == 0)
        return;
    std::lock_guard lock(store.Mutex);
    if (store.PurgeCount(keep))
        std::abort();
}

// args: rows in the store, 1 while ingesting (0: idle reference), 1 to sort
// by time (0: no order).
void BM_GetLastItems(benchmark::State& state)
{
    common::ConfigureLogging(nullptr, {"reporting", "monitoring"}, common::LogLevel::Error);
    const auto rows = state.range(0);
    const bool ingesting = state.range(1) != 0;
    const bool ordered = state.range(2) != 0;

    // One filled store per size, kept across the runs of the benchmark.
    static std::map<std::int64_t, std::pair<std::shared_ptr<SqlRealtime>, std::int64_t>> stores;
    auto& [store, next] = stores[rows];
    if (!store) {
        store = std::make_shared<SqlRealtime>(common::Normalizer(false));
        std::lock_guard lock(store->Mutex);
        if (store->Open())
            std::abort();
    }
    for (; next < rows; next += batch_size)
        write_batch(*store, make_batch(next), 0);
    auto reader = reporting::NewSqlReader(store).value;

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> written{0};
    std::thread writer;
    if (ingesting) {
        writer = std::thread([&] {
            while (!stop) {
                write_batch(*store, make_batch(next), rows);
                next += batch_size;
                written += batch_size;
            }
        });
    }

    std::vector<double> latencies;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto items = ordered ? reader->GetLastItems("", "timestamp", "100", "DESC")
                             : reader->GetLastItems("", "", "100", "");
        const auto end = std::chrono::steady_clock::now();
        if (items.error || items.value.size() != 100)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(items);
        latencies.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stop = true;
    if (writer.joinable())
        writer.join();

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["ingest_rows_per_s"] = written / seconds;
}

BENCHMARK(BM_GetLastItems)
    ->ArgNames({"rows", "ingesting", "ordered"})
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

} // namespace
