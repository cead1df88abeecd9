// The video report's title fetches: 1,000 watch entries of distinct videos
// against a stand-in for the video site over HTTPS on loopback that answers
// each page after 200 ms (tests/fixtures/reports/video_site.py), at most 8
// fetches at once. Beside it, the reference: one page fetched alone, the
// floor that a fetch costs on this machine.
#include "hv_test/temp_dir.h"
#include "templates/video.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// HV_VIDEO_BENCH_LATENCY_MS changes it, to see the cost of a fetch alone.
const int latency_ms =
    std::getenv("HV_VIDEO_BENCH_LATENCY_MS") ? std::atoi(std::getenv("HV_VIDEO_BENCH_LATENCY_MS")) : 200;

// Leaves the port at zero when binding, so the kernel picks an unused one, then reads the choice
// back with getsockname. The socket is closed again because the site script has to bind the port
// itself.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Serves as the readiness probe for the site: a loopback connect succeeds only once some process
// is listening on the port.
bool port_open(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// Throws on any nonzero shell status. The steps passed in are chained with &&, so the first one to
// fail stops the rest and surfaces here.
void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// The stand-in site with a private CA, for the whole run.
struct Site {
    // Declared first, so it is destroyed last and still exists while the destructor body stops the
    // child that was given files in it.
    hv_test::temp_dir dir{"hv-video-bench"};
    int port = free_port();
    pid_t pid = -1;

    Site()
    {
        const std::string d = dir.str();
        // Makes a self-signed CA, then a site key and request, then signs that request with the
        // CA. The subjectAltName entry is needed because clients check an IP address in a URL
        // against it.
        run("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
            "'/CN=bench "
            "CA' 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout site.key -out site.csr -subj "
            "'/CN=127.0.0.1' 2>/dev/null && echo 'subjectAltName=IP:127.0.0.1' > san.ext && openssl x509 "
            "-req "
            "-in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem -days 2 -extfile san.ext "
            "2>/dev/null");
        // The child becomes the Python server. It reaches _exit(127) only when exec fails, and
        // that call skips the static destructors and exit handlers copied from the parent.
        pid = ::fork();
        if (pid == 0) {
            const std::string script = std::string(HV_FIXTURES_DIR) + "/reports/video_site.py";
            ::execlp("python3", "python3", script.c_str(), std::to_string(port).c_str(),
                     (d + "/site.pem").c_str(), (d + "/site.key").c_str(), std::to_string(latency_ms).c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls every 50 ms for at most 200 rounds, about 10 s of sleeping, and stops as soon as
        // the port accepts a connection.
        for (int i = 0; i < 200 && !port_open(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Waiting after the signal reaps the child, so no zombie remains and its files are no longer
    // in use when dir goes.
    ~Site()
    {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    reporting::VideoSiteSettings settings() const
    {
        reporting::VideoSiteSettings s;
        // Has no trailing slash, since BM_Reference_OnePage appends a path that starts with one.
        s.site = "https://127.0.0.1:" + std::to_string(port);
        s.ca_file = dir.file("ca.pem");
        return s;
    }
};

Site& site()
{
    static Site instance;
    return instance;
}

void BM_VideoTitles(benchmark::State& state)
{
    common::ConfigureLogging(nullptr, {"reporting"}, common::LogLevel::Critical);
    // Fetched before the loop, so key generation and server start stay out of the measured time.
    const auto settings = site().settings();
    const auto entries = state.range(0);
    std::size_t unavailable = 0;
    for (auto _ : state) {
        // The entries are dealt out in turn over ten users: number 23 goes to user 3 as
        // "v=bench23", and 1,000 entries give each user 100. The list is rebuilt for each
        // iteration, so every title starts empty.
        reporting::AllVideos all(10);
        for (std::int64_t i = 0; i < entries; ++i)
            all[static_cast<std::size_t>(i % 10)].Videos.push_back({"v=bench" + std::to_string(i), "", ""});
        reporting::getVideos(all, settings);
        // Reset each time, so the counter reports the last iteration and not a sum.
        unavailable = 0;
        for (const auto& user : all)
            for (const auto& video : user.Videos)
                unavailable += video.Title == "<Unavailable>";
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["unavailable"] = static_cast<double>(unavailable);
}
// Wall-clock time is what counts, as a fetch mostly waits. With 1,000 pages, 8 at once and 200 ms
// each, the floor is 125 rounds or 25 s.
BENCHMARK(BM_VideoTitles)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Reference: one page, fetched alone.
void BM_Reference_OnePage(benchmark::State& state)
{
    const auto settings = site().settings();
    for (auto _ : state) {
        auto answers = reporting::fetchPages({settings.site + "/watch?v=bench1"}, settings);
        benchmark::DoNotOptimize(answers);
    }
}
BENCHMARK(BM_Reference_OnePage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
