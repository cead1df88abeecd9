// File-type detection over 1 MiB bodies with the sample database, beside a
// reference pass that only classifies every byte as separator or not (the
// least the word stage has to do).

#include "engines/content_engines.h"

#include <array>
#include <benchmark/benchmark.h>
#include <random>
#include <string>

namespace {

// Times the stream engine on three generated bodies of 1 MiB each, and one table lookup per byte
// on two of them as a lower bound. Each body comes from a fixed seed, so detection and reference
// read the same bytes. detect() gets the engine before its loop, which leaves only analyze() in
// the measurement.
constexpr std::size_t body_size = 1 << 20;

const std::string database = std::string(HV_FIXTURES_DIR) + "/spool_sample/files/content.sqlite";

std::string text_body()
{
    static const char* words[] = {"the",      "filter", "proxy",  "<p>",    "</p>",  "request",
                                  "response", "and",    "video",  "policy", "<div>", "class=x",
                                  "</div>",   "with",   "header", "body"};
    std::mt19937 rng(7);
    std::string s = "<!doctype html><html><head><title>Sample</title></head><body>\n";
    while (s.size() < body_size) {
        s += words[rng() % 16];
        s += (rng() % 12 == 0) ? "\n" : " ";
    }
    // The last word can overshoot, so the cut makes the body exactly 1,048,576 bytes.
    s.resize(body_size);
    return s;
}

std::string random_body()
{
    std::mt19937_64 rng(11);
    std::string s(body_size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    s[0] = 'q'; // starts no pattern of the sample types
    return s;
}

std::string png_body()
{
    auto s = random_body();
    // Overwrites eight bytes with the PNG signature and keeps the length; the rest stays random.
    s.replace(0, 8, "\x89PNG\r\n\x1a\n");
    return s;
}

void detect(benchmark::State& state, const std::string& name, const std::string& body)
{
    const auto engine = vq::content::factory::get_stream_engine(database);
    for (auto _ : state)
        benchmark::DoNotOptimize(engine->analyze(name, body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_detect_text(benchmark::State& state)
{
    detect(state, "index.html", text_body());
}
void BM_detect_binary(benchmark::State& state)
{
    detect(state, "download.bin", random_body());
}
void BM_detect_png(benchmark::State& state)
{
    detect(state, "image.png", png_body());
}

void reference(benchmark::State& state, const std::string& body)
{
    // One flag per byte value. Bytes are read as unsigned char, since 0x89 in a signed char would
    // give a negative index.
    std::array<bool, 256> separator{};
    for (const unsigned char c : std::string(" \t\r\n\\;!,.<>/?'\":[]{}()*&^%$#@~="))
        separator[c] = true;
    for (auto _ : state) {
        std::size_t n = 0;
        for (const unsigned char c : body)
            n += separator[c];
        // Keeps the compiler from dropping the count, which nothing else reads.
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_reference_scan_text(benchmark::State& state)
{
    reference(state, text_body());
}
void BM_reference_scan_binary(benchmark::State& state)
{
    reference(state, random_body());
}

BENCHMARK(BM_detect_text);
BENCHMARK(BM_detect_binary);
BENCHMARK(BM_detect_png);
BENCHMARK(BM_reference_scan_text);
BENCHMARK(BM_reference_scan_binary);

} // namespace
