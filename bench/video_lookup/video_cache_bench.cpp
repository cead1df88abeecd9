// Cache hits of the video lookup client (5,000 preseeded videos, no daemon)
// at 1 and 16 threads, beside the same lookups in an ordered map behind one
// exclusive mutex.

#include "video_lookup/finder.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// The preseed file is read only up to 1 MiB; 5,000 videos stay below it.
constexpr int videos = 5000;

// Drops every message, so a preseed file that fails to load shows only in the lookup at the end of
// the fixture.
class quiet_logger final : public yt::ilogger {
public:
    void ytapi_error(const char*) override {}
    void preseed_file_load_error(const char*) override {}
};

// The offset keeps all ids equally long, from vid1000000_x to vid1004999_x.
std::string id_of(int i)
{
    return "vid" + std::to_string(1000000 + i) + "_x";
}

struct fixture {
    std::shared_ptr<yt::ifinder> finder;
    std::map<std::string, yt::video> reference;
    std::mutex reference_cs;
    std::vector<std::string> ids;

    fixture()
    {
        const auto path =
            std::filesystem::temp_directory_path() / ("hv-bench-videos-" + std::to_string(::getpid()));
        {
            // The inner block closes the stream, so the whole file is on disk before the finder is
            // created from it.
            std::ofstream out(path);
            out << "[";
            for (int i = 0; i < videos; ++i) {
                const auto id = id_of(i);
                out << (i ? "," : "") << R"({"Expires":"2030-01-01T00:00:00Z","Video":{"etag":"e","id":")"
                    << id
                    << R"(","kind":"youtube#video","snippet":{"categoryId":"22","channelId":"UCchannel"}}})";
                // Holds the same values as the JSON entry, so both sides return equal records.
                reference[id] = {id, "UCchannel", 22, "e", "youtube#video"};
                ids.push_back(id);
            }
            out << "]";
        }
        // Port 9 (discard) is never asked: every lookup is a hit.
        finder = yt::factory::create(9, path.string(), std::make_shared<quiet_logger>());
        std::filesystem::remove(path);
        yt::video v;
        // Asks for the last id written, which also shows that the file was read to its end.
        if (!finder->find(ids.back(), v))
            throw std::runtime_error("the preseed file was not read");
    }
};

// The first caller builds the fixture while other threads wait, before any of them enters its
// timed loop.
fixture& shared()
{
    static fixture f;
    return f;
}

void BM_finder_hit(benchmark::State& state)
{
    auto& f = shared();
    // Starts the threads at different places in the list: with 5,000 ids, thread 1 begins at 2919
    // and thread 2 at 838.
    std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        yt::video v;
        benchmark::DoNotOptimize(f.finder->find(f.ids[k++ % f.ids.size()], v));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_reference_map_under_mutex(benchmark::State& state)
{
    auto& f = shared();
    std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        yt::video v;
        {
            // Covers the copy as well as the search. The result needs no check against end,
            // because every id was put into the map.
            std::lock_guard lock(f.reference_cs);
            v = f.reference.find(f.ids[k++ % f.ids.size()])->second;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

// Measured by wall clock, so time spent waiting for a lock counts.
BENCHMARK(BM_finder_hit)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_reference_map_under_mutex)->Threads(1)->Threads(16)->UseRealTime();

} // namespace
