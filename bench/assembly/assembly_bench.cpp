// One engine build, as a reload does it: the shared engines with their folder
// copies, then each policy's own engines; the set is released at the end of
// each iteration (the copies go with it). Two roots:
//   sample: tests/fixtures (etc_sample, spool_sample);
//   large:  the sample with a category database of 1,000,000 names, the
//           public ad-block and privacy lists (Debian's uBlock Origin
//           package; HV_ADBLOCK_LISTS_DIR may point elsewhere) and 50,000
//           weighted phrases.
// Counters: first_peak_rss_MB is the highest resident size during the first
// build of the root in this process minus the size before it (the peak is
// reset through /proc/self/clear_refs; later builds reuse freed heap, so only
// the first shows the growth); set_heap_MB is the heap one built set holds
// (two sets are alive while transactions finish on the old one).
// Reference in the same run: reading every definition file of the root once.
#include "config/storage_factory.h"
#include "dat_writer.h"
#include "hv_test/policy_doubles.h"
#include "hv_test/sample_root.h"
#include "kernel_service/assembly.h"
#include "ldap/library.h"
#include "localization/factory.h"
#include "real_lists.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using hv_test::quiet_logger;

long status_kb(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return 0;
}

void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct root {
    fs::path path;
    std::shared_ptr<cfg::storage> config;
    hv::build_inputs inputs;
    long first_peak_kb = 0;

    explicit root(const std::string& name, bool large)
    {
        path = fs::temp_directory_path() / ("hv-assembly-bench-" + name + "-" + std::to_string(::getpid()));
        hv_test::lay_out_sample_root(path);
        if (large)
            enlarge();
        config = cfg::storage_factory::get_config(cfg::install_paths::under(path.string()));
        inputs.codecs = std::make_shared<localization::factory>((path / "bin" / "icudt51l.dat").wstring());
        inputs.ldap = protocol::ldap::library_factory::init_openldap({0, ""});
        inputs.logger = std::make_shared<quiet_logger>();

        const long before = status_kb("VmRSS:");
        reset_peak();
        {
            auto set = hv::build_engine_set(*config, inputs);
            first_peak_kb = status_kb("VmHWM:") - before;
        }
    }
    ~root() { fs::remove_all(path); }

    void enlarge()
    {
        const fs::path spool = path / "var" / "spool";
        std::mt19937_64 random(42);
        std::vector<catdb::record> names;
        names.reserve(1000000);
        for (int i = 0; i < 1000000; ++i)
            names.push_back({"site" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".test",
                             std::uint64_t{1} << (random() % 53)});
        catdb::write_file((spool / "categories" / "definitions.dat").string(), catdb::build_image(names));

        const fs::path lists = adblock_test::real_lists_dir();
        if (!adblock_test::real_lists_present())
            throw std::runtime_error("public lists not found in " + lists.string());
        fs::copy_file(lists / "easylist.txt", spool / "adblock" / "easylist.txt",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(lists / "easyprivacy.txt", spool / "privacy" / "easyprivacy.txt",
                      fs::copy_options::overwrite_existing);

        std::ofstream phrases(spool / "adult" / "weighted.conf", std::ios::trunc);
        for (int i = 0; i < 50000; ++i) {
            if (i % 5 == 0)
                phrases << "<word" << i << " phrase" << i % 1000 << ">,<near" << i % 313 << "><" << 5 + i % 60
                        << ">\n";
            else
                phrases << "<word" << i << "><" << 5 + i % 60 << ">\n";
        }
    }

    std::size_t read_definitions() const
    {
        std::size_t bytes = 0;
        std::vector<char> buffer(1 << 20);
        for (const auto& e : fs::recursive_directory_iterator(path / "var" / "spool")) {
            if (!e.is_regular_file())
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
                bytes += static_cast<std::size_t>(in.gcount());
        }
        return bytes;
    }
};

root& sample()
{
    static root r("sample", false);
    return r;
}

root& large()
{
    static root r("large", true);
    return r;
}

std::size_t heap_in_use()
{
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void build(benchmark::State& state, root& r)
{
    std::size_t held = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        auto set = hv::build_engine_set(*r.config, r.inputs);
        held = heap_in_use() - before;
        benchmark::DoNotOptimize(set);
    }
    state.counters["first_peak_rss_MB"] = static_cast<double>(r.first_peak_kb) / 1024.0;
    state.counters["set_heap_MB"] = static_cast<double>(held) / (1024.0 * 1024.0);
}

void reference(benchmark::State& state, root& r)
{
    std::size_t bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bytes = r.read_definitions());
    state.counters["definition_bytes"] = benchmark::Counter(
        static_cast<double>(bytes), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

void BM_build_sample(benchmark::State& state)
{
    build(state, sample());
}
void BM_build_large(benchmark::State& state)
{
    build(state, large());
}
void BM_reference_read_sample(benchmark::State& state)
{
    reference(state, sample());
}
void BM_reference_read_large(benchmark::State& state)
{
    reference(state, large());
}

BENCHMARK(BM_build_sample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_read_sample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_large)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_reference_read_large)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
