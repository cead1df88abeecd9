// Activity events: rendering, file publishing and the writer thread end to
// end, beside a general JSON library rendering the same records.
#include "history/event_convertor.h"
#include "history/monitor.h"
#include "history/writer.h"
#include "hv_test/temp_dir.h"
#include "hv_test/typical_event.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Times the stages of publishing activity events: rendering to JSON, writing one file per batch,
// queueing into the writer, and the whole path from queue to files. make_batch fills a batch with
// n sample events outside the timed loops, and a nlohmann-json rendering serves as the yardstick.
// The file benchmarks empty their temporary folder with the timer paused. A writer must be
// released before its folder is emptied or deleted, because its last events are written on
// release.
history::batch make_batch(std::size_t n)
{
    history::batch b;
    for (std::size_t i = 0; i < n; ++i) {
        b.push_back(hv_test::typical_event(i, "www.example.com"));
    }
    return b;
}

// A folder whose published files each round removes.
class temp_folder : public hv_test::temp_dir {
public:
    // Removes direct entries only; a subfolder with content would make remove throw.
    void clear()
    {
        for (const auto& e : std::filesystem::directory_iterator(path())) {
            std::filesystem::remove(e.path());
        }
    }
};

void BM_to_json(benchmark::State& state)
{
    const auto events = make_batch(static_cast<std::size_t>(state.range(0)));
    // One string serves all iterations, so its capacity can be reused; its size after the loop
    // gives the bytes per event.
    std::string out;
    for (auto _ : state) {
        history::event_convertor::to_json(events, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
    state.counters["bytes_per_event"] = static_cast<double>(out.size()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_to_json)->Arg(1)->Arg(100)->Arg(10000);

// Reference: the same records through nlohmann-json (compact dump).
void BM_reference_nlohmann_dump(benchmark::State& state)
{
    const auto events = make_batch(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        nlohmann::json doc;
        // The reference points into doc, so each push_back extends the document in place. Building
        // this tree is timed together with the dump.
        auto& list = doc["events"] = nlohmann::json::array();
        for (const auto& e : events) {
            // A braced list of key and value pairs becomes a JSON object. The default object type
            // sorts its keys, so the output does not follow the order written here.
            list.push_back({{"timestamp", e.timestamp},
                            {"iid", e.iid},
                            {"duration", e.duration},
                            {"timing", e.timing},
                            {"size", e.size},
                            {"size_approx", e.size_approx},
                            {"flags", e.flags},
                            {"categories", e.categories},
                            {"trusted", e.trusted},
                            {"message", e.message},
                            {"user_ip", e.user_ip},
                            {"user_eui", e.user_eui},
                            {"user_name", e.user_name},
                            {"user_agent", e.user_agent},
                            {"policy", e.policy},
                            {"member", e.member},
                            {"content_type", e.content_type},
                            {"level", e.level},
                            {"verdict", e.verdict},
                            {"module", e.module},
                            {"param1", e.param1},
                            {"param2", e.param2},
                            {"mtime", e.mtime},
                            {"method", e.method},
                            {"host", e.host},
                            {"referer", e.referer},
                            {"url", e.url}});
        }
        out = doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes_per_event"] = static_cast<double>(out.size()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_reference_nlohmann_dump)->Arg(100)->Arg(10000);

// One published file per batch: render, write monitor.now, rename.
void BM_monitor_file(benchmark::State& state)
{
    temp_folder dir;
    const auto events = make_batch(static_cast<std::size_t>(state.range(0)));
    std::int64_t files = 0;
    for (auto _ : state) {
        history::monitor m(dir.str());
        // A true result means failure. SkipWithError does not leave the loop by itself, so the
        // break is needed.
        if (m.write(events)) {
            state.SkipWithError("write failed");
            break;
        }
        // Empties the folder after file 1,000, 2,000 and so on, so that its size does not grow
        // with the iteration count.
        if (++files % 1000 == 0) {
            state.PauseTiming();
            dir.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall-clock time is used because CPU time would leave out waiting for the disk.
BENCHMARK(BM_monitor_file)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// Producers' cost: queueing one event (copy under a short lock).
void BM_writer_queue(benchmark::State& state)
{
    // Static, because each thread runs this function with its own locals but all must share one
    // writer. Thread 0 alone creates it. The library holds the threads at the start of the loop
    // until all have arrived, so none uses it unset, and again at the end, so the release comes
    // after the last write.
    static temp_folder* dir = nullptr;
    static std::shared_ptr<history::iwriter> writer;
    if (state.thread_index() == 0) {
        dir = new temp_folder;
        history::options o;
        o.folder = dir->str();
        o.modules = 0x400;
        writer = history::activity_factory::create(o);
    }
    const auto e = hv_test::typical_event(7, "www.example.com");
    for (auto _ : state) {
        writer->write(e);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        writer.reset(); // flushes what is left
        delete dir;
    }
}
BENCHMARK(BM_writer_queue)->Threads(1)->Threads(4)->UseRealTime();

// End to end: events queued and published as monitor files by the writer
// thread, until the last one is on disk.
void BM_writer_end_to_end(benchmark::State& state)
{
    temp_folder dir;
    history::options o;
    o.folder = dir.str();
    o.modules = 0x400;
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const auto events = make_batch(n);
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        auto writer = history::activity_factory::create(o);
        for (const auto& e : events) {
            writer->write(e);
        }
        writer.reset(); // the last batch is written before the thread ends
        state.PauseTiming();
        // Starts from zero in each round, so the counter reports the last round alone. The sizes
        // must be read before clear() removes the files.
        bytes = 0;
        for (const auto& f : std::filesystem::directory_iterator(dir.str())) {
            bytes += std::filesystem::file_size(f.path());
        }
        dir.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(n);
}
// Real time is needed because the writer's thread publishes the files, and the CPU time of the
// benchmark thread would not include that work.
BENCHMARK(BM_writer_end_to_end)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
