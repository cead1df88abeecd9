// Content codings around the full-body scan: our codecs (gzip through a work
// file, brotli in memory) beside zlib's and Brotli's in-memory calls on the
// same pages, so the cost of the work file and of the decoding attempts shows.
#include "http/content_encoder.h"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <zlib.h>

namespace {

// The generator has a fixed seed, so a given n yields the same bytes on each call. Our codec and
// its in-memory reference therefore work on identical pages, and runs can be compared.
std::string page(std::size_t n)
{
    std::mt19937 gen(42);
    static const char* words[] = {"<p>",   "</p>",        "the",      "filter", "proxy",
                                  "page",  "class=\"x\"", "<div>",    "</div>", "lorem",
                                  "ipsum", "dolor",       "response", "body",   "\n"};
    std::string s;
    while (s.size() < n) {
        s += words[gen() % (sizeof words / sizeof *words)];
        s += ' ';
    }
    // The loop stops at or past n, often in the middle of a word; cutting back makes the body
    // exactly n bytes, the figure the throughput is based on.
    s.resize(n);
    return s;
}

std::string gzip_memory(const std::string& in)
{
    z_stream z{};
    // 31 is 15 + 16: a 32 KiB window, plus zlib's flag for a gzip header and trailer instead of
    // the zlib wrapper.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings above, so it is asked for after the init. With that much
    // room a single deflate call with Z_FINISH can complete the stream, and no output loop is
    // needed.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gunzip_memory(const std::string& in)
{
    z_stream z{};
    // The same 31 as in gzip_memory: the input must carry a gzip wrapper.
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char block[16384];
    int rc;
    // Z_OK means there is more to do, so the block is emptied and offered again. A 20480-byte page
    // comes out as 16384 bytes, then 4096 with Z_STREAM_END, which ends the loop. Errors end it
    // too, leaving what was decoded so far.
    do {
        z.next_out = reinterpret_cast<Bytef*>(block);
        z.avail_out = sizeof block;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof block - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out;
}

std::string brotli(const std::string& in, int quality)
{
    // size goes in as the capacity of the buffer and comes back as the encoded length, which the
    // final resize relies on.
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Streaming decoder into a growing string: the in-memory reference.
std::string unbrotli_stream(const std::string& in)
{
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    BrotliDecoderResult r;
    // avail_in and next_in live outside the loop because the decoder advances them from call to
    // call; only the output block is renewed. All input is offered at once, so a request for more
    // input means a truncated stream and ends the loop.
    do {
        std::uint8_t block[16384];
        std::size_t avail_out = sizeof block;
        std::uint8_t* next_out = block;
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(block), sizeof block - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(s);
    return out;
}

std::string work_folder()
{
    // The static initialiser runs once, so later calls only copy the path. A folder left by an
    // earlier run is accepted.
    static const std::string folder = [] {
        auto p = std::filesystem::temp_directory_path() / "hv_codings_bench";
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return folder;
}

// n is the unpacked size for packing and unpacking alike, so rates compare directly whatever the
// compression ratio.
void set_bytes(benchmark::State& state, std::size_t n)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_gzip_unpack_ours(benchmark::State& state)
{
    const std::string body = page(static_cast<std::size_t>(state.range(0)));
    // Packed ahead of the timed loop, so only unpacking is measured.
    auto packed = std::make_shared<const std::string>(gzip_memory(body));
    http::gzip_encoder codec(work_folder());
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.unpack(packed));
    set_bytes(state, body.size());
}

void BM_gzip_unpack_zlib_memory(benchmark::State& state)
{
    const std::string body = page(static_cast<std::size_t>(state.range(0)));
    const std::string packed = gzip_memory(body);
    for (auto _ : state)
        benchmark::DoNotOptimize(gunzip_memory(packed));
    set_bytes(state, body.size());
}

void BM_gzip_pack_ours(benchmark::State& state)
{
    auto body = std::make_shared<const std::string>(page(static_cast<std::size_t>(state.range(0))));
    http::gzip_encoder codec(work_folder());
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.pack(body));
    set_bytes(state, body->size());
}

void BM_gzip_pack_zlib_memory(benchmark::State& state)
{
    const std::string body = page(static_cast<std::size_t>(state.range(0)));
    // Each iteration includes setting up and freeing the deflate state, as gzip_memory does both
    // per call.
    for (auto _ : state)
        benchmark::DoNotOptimize(gzip_memory(body));
    set_bytes(state, body.size());
}

void BM_brotli_unpack_ours(benchmark::State& state)
{
    const std::string body = page(static_cast<std::size_t>(state.range(0)));
    // Quality 5 here and in the streaming reference, so both decoders read the same packed bytes.
    auto packed = std::make_shared<const std::string>(brotli(body, 5));
    http::brotli_encoder codec(work_folder());
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.unpack(packed));
    set_bytes(state, body.size());
}

void BM_brotli_unpack_stream_memory(benchmark::State& state)
{
    const std::string body = page(static_cast<std::size_t>(state.range(0)));
    const std::string packed = brotli(body, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(unbrotli_stream(packed));
    set_bytes(state, body.size());
}

} // namespace

// The arguments are page sizes in bytes: 20 << 10 is 20480 and 500 << 10 is 512000.
BENCHMARK(BM_gzip_unpack_ours)->Arg(20 << 10)->Arg(500 << 10);
BENCHMARK(BM_gzip_unpack_zlib_memory)->Arg(20 << 10)->Arg(500 << 10);
BENCHMARK(BM_gzip_pack_ours)->Arg(20 << 10)->Arg(500 << 10);
BENCHMARK(BM_gzip_pack_zlib_memory)->Arg(20 << 10)->Arg(500 << 10);
BENCHMARK(BM_brotli_unpack_ours)->Arg(20 << 10)->Arg(500 << 10);
BENCHMARK(BM_brotli_unpack_stream_memory)->Arg(20 << 10)->Arg(500 << 10);
