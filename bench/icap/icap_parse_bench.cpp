// Hot paths of every ICAP transaction: the ICAP head, the encapsulated HTTP
// head and the chunk collector.
#include "http/http_parser.h"
#include "interceptor_icap/chunking.h"
#include "interceptor_icap/icap_message.h"

#include <benchmark/benchmark.h>

namespace {

// Only the head is given to the parser: the text ends at the blank line and no HTTP bytes follow
// it, so the offset 412 need not match the length of http_head below.
const std::string icap_head = "REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\nDate: "
                              "Thu, 17 Dec 2026 19:00:00 GMT\r\n"
                              "Encapsulated: req-hdr=0, null-body=412\r\nPreview: 0\r\nAllow: 204, "
                              "trailers\r\nX-Client-IP: 10.0.0.5\r\n"
                              "X-Client-Username: alice\r\n\r\n";

const std::string http_head =
    "GET http://www.example.com/some/path/index.html?x=1&y=2 HTTP/1.1\r\nHost: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
    "en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nCookie: session=abcdef0123456789; theme=dark\r\nConnection: "
    "keep-alive\r\n\r\n";

void icap_head_parse(benchmark::State& state)
{
    // Built once before the loop, so its construction stays out of the timing; each pass hands the
    // same object to the parser.
    icap::auth_labels labels;
    for (auto _ : state)
        benchmark::DoNotOptimize(icap::icap_header::parse(labels, icap_head));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * icap_head.size()));
}
BENCHMARK(icap_head_parse);

void http_request_parse(benchmark::State& state)
{
    // DoNotOptimize makes the result count as used; without it the compiler could drop a parse
    // whose result nobody reads.
    for (auto _ : state)
        benchmark::DoNotOptimize(http::request_factory::construct(http_head));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * http_head.size()));
}
BENCHMARK(http_request_parse);

void chunk_collect(benchmark::State& state)
{
    std::string body;
    // Chunk sizes are hexadecimal, so "1000" announces the 4096 bytes that follow; change both
    // together or the framing breaks.
    for (int i = 0; i < 16; ++i)
        body += "1000\r\n" + std::string(4096, 'x') + "\r\n";
    // The zero-size chunk and the empty line after it end the body.
    body += "0\r\n\r\n";
    // Collecting and unchunking are timed together, as one figure.
    for (auto _ : state) {
        auto r = icap::chunking::collector::collect(body);
        benchmark::DoNotOptimize(icap::unchunk(r.chunks));
    }
    // The rate counts framing too: 16 chunks of 4104 bytes plus the 5 closing bytes make 65669 per
    // pass, against 65536 of data.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(chunk_collect);

} // namespace
