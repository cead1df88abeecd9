// Latency of the recent-events query while the store is written at full
// rate, beside the same query on an idle store (the reference) in the same
// run. The store holds 10,000 or 100,000 rows; each written batch is trimmed
// back to that many (keep 0: filling, no trim). Then the same query through
// the REST server under idle connections.

#include "common/logging.h"
#include "controllers/routes.h"
#include "hv_test/temp_dir.h"
#include "monitoring/sql_realtime.h"
#include "reporting/sql_reader.h"
#include "service/rest_server.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace {

using monitoring::SqlRealtime;
using monitoring::SurfingRecord;

// Both store sizes the benchmark asks for, 10,000 and 100,000, are multiples of this, so filling
// in whole batches ends at exactly the wanted row count.
constexpr int batch_size = 200;

std::vector<SurfingRecord> make_batch(std::int64_t first)
{
    std::vector<SurfingRecord> batch(batch_size);
    for (int i = 0; i < batch_size; ++i) {
        auto& r = batch[i];
        const auto n = first + i;
        r.Iid = n;
        // Fifty rows share each second, so a batch of 200 spans four distinct timestamps and an
        // order by time meets many ties.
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
        // Sets exactly one bit, between 0 and 52: row 54 gives bit 1, the value 2. The literal
        // must be 64 bits wide, because shifting a plain int that far is undefined.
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

// Takes store.Mutex itself, in two separate sections, so callers come in without it and a thread
// waiting for the mutex may get in between insert and trim. In that gap the store can hold one
// batch more than keep, such as 10,200 rows. A failed step ends the process, as numbers from a
// half-written store would mean nothing.
void write_batch(SqlRealtime& store, const std::vector<SurfingRecord>& batch, std::int64_t keep)
{
    // The insert takes pointers, so the records stay in the caller's batch, which has to stay
    // alive and unchanged until the commit returns.
    std::vector<const SurfingRecord*> pointers;
    pointers.reserve(batch.size());
    for (const auto& r : batch)
        pointers.push_back(&r);
    {
        std::lock_guard lock(store.Mutex);
        // A true result means an error, and the || chain stops at the first one, so Commit runs
        // only after a successful insert. The lock spans the whole transaction, which keeps other
        // users of the mutex out of it.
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
    // The first use of a size creates an empty pointer and a next of 0. References into a std::map
    // stay valid when other sizes are added, so the writer thread can use both names for the whole
    // run.
    auto& [store, next] = stores[rows];
    if (!store) {
        store = std::make_shared<SqlRealtime>(common::Normalizer(false));
        std::lock_guard lock(store->Mutex);
        if (store->Open())
            std::abort();
    }
    // 10,000 rows take 50 batches. On later calls next has already reached rows and nothing is
    // written; after an ingesting run it lies beyond rows, so row numbers go on rising and are not
    // reused.
    for (; next < rows; next += batch_size)
        write_batch(*store, make_batch(next), 0);
    auto reader = reporting::NewSqlReader(store).value;

    std::atomic<bool> stop{false};
    // Atomic because the writer and this thread both touch it. The plain next is used only by the
    // writer from its start until the join.
    std::atomic<std::int64_t> written{0};
    std::thread writer;
    if (ingesting) {
        // Writes without pause until told to stop, trimming after each batch, so the table keeps
        // about the same size while the queries are timed.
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
        // Each query is timed on its own because the library reports only an average per
        // iteration, from which no percentile can be had.
        const auto begin = std::chrono::steady_clock::now();
        auto items = ordered ? reader->GetLastItems("", "timestamp", "100", "DESC")
                             : reader->GetLastItems("", "", "100", "");
        const auto end = std::chrono::steady_clock::now();
        // The store holds at least 10,000 rows, so anything but a full 100 counts as a failed
        // query.
        if (items.error || items.value.size() != 100)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(items);
        latencies.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Set only after the measured loop, so the writer competes with every timed query. The join
    // has to come before the function returns, since the thread uses its local variables; in the
    // idle case no thread was started and there is nothing to join.
    stop = true;
    if (writer.joinable())
        writer.join();

    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted vector. The index is p times the count, cut down to a whole number and
    // capped at the last element: with 250 samples p50 reads index 125 and p99 index 247. Without
    // samples it gives 0.
    auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["ingest_rows_per_s"] = written / seconds;
}

// The REST server answering getlastitems to 8 clients, each on a kept
// connection, while `idle` other connections are open and silent (the
// reference is the same run with none). The cap is raised above the idle
// connections, which otherwise would be refused. Reports the p99 latency,
// the process's threads and its resident memory while they are all open.
void BM_RestUnderIdleConnections(benchmark::State& state)
{
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    using tcp = net::ip::tcp;
    common::ConfigureLogging(nullptr, {"reporting", "monitoring", "service"}, common::LogLevel::Error);
    const auto idle = static_cast<std::size_t>(state.range(0));
    constexpr int clients = 8;
    constexpr int requests_per_client = 400;

    auto store = std::make_shared<SqlRealtime>(common::Normalizer(false));
    {
        std::lock_guard lock(store->Mutex);
        if (store->Open())
            std::abort();
    }
    for (std::int64_t next = 0; next < 10000; next += batch_size)
        write_batch(*store, make_batch(next), 0);
    hv_test::temp_dir root("hv-rest-bench");
    const common::Folders folders{root.file("bin"), root.file("etc"), root.file("var"), "linux"};
    service::RestServerSettings settings;
    // With 1,000 idle connections the cap is 1,072: those, the 8 clients and 64 to spare.
    settings.max_connections = idle + clients + 64;
    // Port 0 leaves the choice of a free port to the system, and BoundPort tells which one it was.
    // The route factory captures folders and store by reference, so both are declared before the
    // server and outlive it.
    service::RestServer server(
        0, folders, [&] { return controllers::NewRoutes(folders, store, 0); }, settings);
    if (server.Start() || server.BoundPort() == 0) {
        state.SkipWithError("server did not start");
        return;
    }
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), server.BoundPort());

    // Never run, as the connects are synchronous, but the sockets belong to it and it has to
    // outlive them.
    net::io_context io;
    std::vector<tcp::socket> silent;
    silent.reserve(idle);
    for (std::size_t i = 0; i < idle; ++i) {
        silent.emplace_back(io);
        silent.back().connect(endpoint);
    }

    std::vector<double> latencies;
    std::mutex latencies_mutex;
    double threads = 0;
    double rss_mib = 0;
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int c = 0; c < clients; ++c) {
            workers.emplace_back([&] {
                // Every client has its own context, socket and buffer, so the clients share
                // nothing while they are being timed.
                net::io_context client_io;
                tcp::socket socket(client_io);
                socket.connect(endpoint);
                // Kept across the requests of the connection, because a read may take in bytes
                // beyond the current response and the next read has to find them here.
                boost::beast::flat_buffer buffer;
                std::vector<double> mine;
                // The 11 means HTTP/1.1, where connections persist by default, so all 400 requests
                // go over the one socket.
                http::request<http::string_body> request{
                    http::verb::get, "/monitoring/analytics/icap/getlastitems?limit=100", 11};
                request.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint.port()));
                for (int r = 0; r < requests_per_client; ++r) {
                    const auto begin = std::chrono::steady_clock::now();
                    http::write(socket, request);
                    // A new object per request, since http::read expects a message without earlier
                    // contents.
                    http::response<http::string_body> response;
                    http::read(socket, buffer, response);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                            .count());
                    if (response.result_int() != 200)
                        std::abort();
                }
                // Taken once, after the last request, so waiting for this lock is not part of any
                // latency. The eight clients add 3,200 samples per pass.
                std::lock_guard lock(latencies_mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        // After the joins the client threads are gone, so the thread count read below leaves them
        // out.
        for (auto& worker : workers)
            worker.join();
        // Read while every idle connection is still open.
        std::ifstream status("/proc/self/status");
        // The offsets skip the labels, 8 characters for "Threads:" and 6 for "VmRSS:"; stod passes
        // over the blanks and stops at the unit. VmRSS is in kB, so 51200 becomes 50 MiB.
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Threads:", 0) == 0)
                threads = std::stod(line.substr(8));
            if (line.rfind("VmRSS:", 0) == 0)
                rss_mib = std::stod(line.substr(6)) / 1024;
        }
    }
    silent.clear();
    server.Stop();

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["threads"] = threads;
    state.counters["rss_MiB"] = rss_mib;
}

// Two sockets per idle connection live in this process.
void raise_descriptor_limit()
{
    // A process may raise its soft limit up to the hard one without privileges. A thousand idle
    // connections need 2,000 descriptors, more than the common soft limit of 1,024.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

BENCHMARK(BM_GetLastItems)
    ->ArgNames({"rows", "ingesting", "ordered"})
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// One iteration is enough because it already holds 3,200 requests. Each repetition calls the
// function again and so builds a new store and server.
BENCHMARK(BM_RestUnderIdleConnections)
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the benchmarks run, as they open the sockets.
    raise_descriptor_limit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
