// The lookup daemons' loopback HTTP answers at 8 keep-alive connections:
// hvgsbd's POST /check/request for URLs outside the local prefix database
// (answered by the database) and inside it (a prefix hit confirmed by the
// full-hash cache), and hvytgd's GET /find/video answered from its cache.
// Each is measured beside GET /status on the same server and connections,
// the reference: the cost of the HTTP round trip with no lookup behind it.
// Counters: lookups per second, p50 and p99 latency in microseconds.

#include "hv_test/temp_dir.h"
#include "hvgsbd/checker.h"
#include "hvytgd/durozed.h"
#include "safebrowsing/database.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using steady = std::chrono::steady_clock;

constexpr int connections = 8;
// With 8 connections this makes 32,000 requests in one run.
constexpr int requests_per_connection = 4000;
constexpr int listed_prefixes = 200000;

// The daemons log each video lookup to standard error; the bench keeps the
// writes but not the screenful.
struct QuietStderr {
    // Keeps a duplicate of the current standard error, then points descriptor 2 at /dev/null. This
    // affects the whole process, server threads included, for as long as the object lives.
    QuietStderr() : saved(::dup(STDERR_FILENO))
    {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStderr()
    {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    // Owned by this object: the destructor puts it back as descriptor 2 and then closes it.
    int saved;
};

// Makes request number i of connection c.
using MakeRequest = std::function<http::request<http::string_body>(int c, int i)>;

// Drives one server with a blocking client thread per connection. Each client sends its next
// request only after reading the last answer, so at most 8 requests are in flight.
void run(benchmark::State& state, std::uint16_t port, const MakeRequest& make)
{
    for (auto _ : state) {
        // One list per connection, created before the threads start. Each client appends to its
        // own list, so no lock is needed.
        std::vector<std::vector<double>> latencies(connections);
        std::vector<std::thread> clients;
        const auto start = steady::now();
        for (int c = 0; c < connections; ++c)
            clients.emplace_back([&, c] {
                net::io_context io;
                tcp::socket socket(io);
                socket.connect({net::ip::address_v4::loopback(), port});
                // Turns off Nagle's algorithm, which could hold back small writes and add delays
                // that have nothing to do with the lookup.
                socket.set_option(tcp::no_delay(true));
                // Lives as long as the connection, because a read may leave bytes in it that
                // belong to the next response.
                beast::flat_buffer buffer;
                auto& mine = latencies[c];
                mine.reserve(requests_per_connection);
                for (int i = 0; i < requests_per_connection; ++i) {
                    // Built before the clock is read, so a request's latency leaves out the cost
                    // of making it. The total time still includes that cost.
                    auto request = make(c, i);
                    const auto sent = steady::now();
                    http::write(socket, request);
                    http::response<http::string_body> response;
                    http::read(socket, buffer, response);
                    mine.push_back(std::chrono::duration<double, std::micro>(steady::now() - sent).count());
                    // A server that answers with errors could look fast, so any other status ends
                    // the whole process.
                    if (response.result_int() != 200)
                        std::abort();
                }
            });
        // The latencies may be read only after the clients have finished writing them.
        for (auto& client : clients)
            client.join();
        const double seconds = std::chrono::duration<double>(steady::now() - start).count();
        // The work happens in the client threads, so the measured span is handed over by hand. It
        // covers starting the threads and connecting as well.
        state.SetIterationTime(seconds);
        std::vector<double> all;
        for (const auto& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        // The percentiles below are picked by position and need sorted values. With 32,000
        // latencies, p50 is the one at index 16,000 and p99 the one at 31,680.
        std::sort(all.begin(), all.end());
        state.counters["lookups_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[all.size() * 99 / 100];
    }
}

http::request<http::string_body> make(http::verb method, std::string target, std::string body,
                                      std::uint16_t port)
{
    // 11 stands for HTTP/1.1.
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.keep_alive(true);
    request.body() = std::move(body);
    // Derives the length header from the body, so it has to come after the body is set.
    request.prepare_payload();
    return request;
}

// hvgsbd with a client whose stand-in service lists `listed_prefixes` random
// prefixes plus the prefix of "listed.example/"; full hashes are cached 300 s.
struct SafeBrowsing {
    hv_test::temp_dir dir{"hv-bench-gsb"};
    std::shared_ptr<hvgsbd::Checker> checker;
    std::unique_ptr<lookupd::Server> server;

    SafeBrowsing()
    {
        const auto full = safebrowsing::Sha256("listed.example/");
        std::mt19937 random(7);
        // A prefix is the first 4 bytes of the full hash, so this one leads to the full hash that
        // the second canned answer confirms.
        std::vector<std::string> prefixes{full.substr(0, 4)};
        for (int i = 0; i < listed_prefixes; ++i) {
            std::string p(4, '\0');
            for (auto& b : p)
                b = static_cast<char>(random());
            prefixes.push_back(p);
        }
        std::sort(prefixes.begin(), prefixes.end());
        // unique removes only neighbours, hence the sort before it. The sorted, joined prefixes
        // are also what the checksum in the update is computed over.
        prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
        std::string joined;
        for (const auto& p : prefixes)
            joined += p;
        // A full update with one uncompressed addition: the prefixes stand one after another, 4
        // bytes each, and the checksum has to match the joined bytes.
        const common::Json update{
            {"listUpdateResponses",
             {{{"threatType", "MALWARE"},
               {"platformType", "ANY_PLATFORM"},
               {"threatEntryType", "URL"},
               {"responseType", "FULL_UPDATE"},
               {"additions",
                {{{"compressionType", "RAW"},
                  {"rawHashes", {{"prefixSize", 4}, {"rawHashes", safebrowsing::Base64Encode(joined)}}}}}},
               {"newClientState", safebrowsing::Base64Encode("1")},
               {"checksum", {{"sha256", safebrowsing::Base64Encode(safebrowsing::Sha256(joined))}}}}}},
            {"minimumWaitDuration", "3600s"}};
        // The answer to a full-hash request is the same whatever prefix was asked for, and holds
        // only the hash of "listed.example/".
        const common::Json found{{"matches",
                                  {{{"threatType", "MALWARE"},
                                    {"platformType", "ANY_PLATFORM"},
                                    {"threatEntryType", "URL"},
                                    {"threat", {{"hash", safebrowsing::Base64Encode(full)}}},
                                    {"cacheDuration", "300s"}}}},
                                 {"negativeCacheDuration", "300s"}};
        safebrowsing::Config settings;
        settings.APIKey = "bench";
        settings.ClientID = "bench";
        settings.ThreatLists = {{1, 6, 1}};
        settings.DBPath = dir.file("google_safe_browsing.db4");
        // Takes the place of the network. A full-hash request gets the match and other methods get
        // the update. Both texts are moved into the lambda's own captures, so it does not refer to
        // locals of this constructor.
        settings.Send = [update = update.dump(), found = found.dump()](const std::string& method,
                                                                       const std::string&) {
            return common::Result<std::string>(method == "fullHashes:find" ? found : update);
        };
        hvgsbd::Config config;
        config.APIKey = "bench";
        checker = hvgsbd::Checker::New(common::ParseBuildIdentity("7.1.0.3141-amd64-linux-ubuntu18"), config,
                                       &settings)
                      .value;
        // Waits until the second part of the status turns false, so that the measurements do not
        // begin before then.
        while (checker->Status().second)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Port 0 lets the system choose a free port, which the benchmarks ask for with Port().
        server = lookupd::Server::New(0, checker->MakeRoutes()).value;
    }
    // Runs before the members are destroyed, so the checker is stopped while the server and the
    // folder still exist.
    ~SafeBrowsing() { checker->Stop(); }
};

SafeBrowsing& safe_browsing()
{
    // Set up by the first benchmark that needs it and then shared, so the cost of loading the
    // prefixes falls outside the timed runs.
    static SafeBrowsing instance;
    return instance;
}

// The URL is pasted in without escaping, so it must not contain quotes or backslashes.
std::string check_body(const std::string& url)
{
    return "{\"request\":{\"url\":\"" + url + "\"}}";
}

void BM_check_outside_database(benchmark::State& state)
{
    auto& gsb = safe_browsing();
    const auto port = gsb.server->Port();
    run(state, port, [port](int c, int i) {
        return make(http::verb::post, "/check/request",
                    check_body("http://www.site" + std::to_string(c * 100000 + i) + ".example/articles/" +
                               std::to_string(i) + "/page.html?ref=home"),
                    port);
    });
}

void BM_check_inside_database(benchmark::State& state)
{
    auto& gsb = safe_browsing();
    const auto port = gsb.server->Port();
    run(state, port, [port](int, int i) {
        return make(http::verb::post, "/check/request",
                    check_body("http://listed.example/path/" + std::to_string(i % 16)), port);
    });
}

void BM_gsb_status_reference(benchmark::State& state)
{
    auto& gsb = safe_browsing();
    const auto port = gsb.server->Port();
    run(state, port, [port](int, int) { return make(http::verb::get, "/status", "", port); });
}

// hvytgd with 1000 cached videos and no API behind it.
struct VideoDaemon {
    hv_test::temp_dir dir{"hv-bench-ytgd"};
    std::shared_ptr<hvytgd::DuRozed> worker;
    std::unique_ptr<lookupd::Server> server;

    VideoDaemon()
    {
        common::Json entries = common::Json::array();
        for (int i = 0; i < 1000; ++i)
            entries.push_back(
                {{"Video",
                  {{"kind", "youtube#video"},
                   {"etag", "etag" + std::to_string(i)},
                   {"id", "video" + std::to_string(i)},
                   {"snippet", {{"channelId", "UCchannel"}, {"categoryId", "20"}, {"title", "A video"}}}}},
                 {"Expires", "2200-01-01T00:00:00Z"}});
        hvytgd::Config config;
        // The file has to be written before the worker is made, since the worker gets only its
        // path.
        config.SeedFile = dir.write("videos.json", entries.dump());
        // A lookup that goes past the cache gets this error, not a video.
        worker = std::make_shared<hvytgd::DuRozed>(config, [](const std::string&, const std::string&) {
            return common::Result<common::Json>({}, common::Error("no API in the benchmark"));
        });
        server = lookupd::Server::New(0, worker->MakeRoutes()).value;
    }
};

VideoDaemon& video_daemon()
{
    static VideoDaemon instance;
    return instance;
}

void BM_find_video_cache_hit(benchmark::State& state)
{
    // Comes before video_daemon(), so the daemon's start is silent too if this is the first
    // benchmark to use it.
    QuietStderr quiet;
    auto& daemon = video_daemon();
    const auto port = daemon.server->Port();
    run(state, port, [port](int c, int i) {
        // Connection 1 with request 60 asks for (131 + 1020) % 1000 = video151. 17 shares no
        // factor with 1000, so each connection goes through all 1000 videos, four times in 4000
        // requests.
        return make(http::verb::get, "/find/video?v=video" + std::to_string((c * 131 + i * 17) % 1000), "",
                    port);
    });
}

void BM_ytgd_status_reference(benchmark::State& state)
{
    auto& daemon = video_daemon();
    const auto port = daemon.server->Port();
    run(state, port, [port](int, int) { return make(http::verb::get, "/status", "", port); });
}

// One iteration already holds 32,000 requests, and run() overwrites the counters on each one.
// UseManualTime is what makes the library use the time that run() sets.
BENCHMARK(BM_gsb_status_reference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_check_outside_database)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_check_inside_database)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ytgd_status_reference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_video_cache_hit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
