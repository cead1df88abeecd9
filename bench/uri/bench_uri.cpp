// ns per URL of our parser against libcurl's URL API over the same corpus.
// Each iteration parses one URL (cycling through the corpus), so the Time
// column reads directly as ns/URL. Both sides produce every component.
#include "corpus.h"
#include "uri/uri_factory.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& corpus()
{
    static const std::vector<std::string> c = bench_uri::make_corpus();
    return c;
}

void uri_factory_parse(benchmark::State& state)
{
    const auto& urls = corpus();
    protocol::uri out;
    std::size_t i = 0, accepted = 0;
    for (auto _ : state) {
        accepted += protocol::uri_factory::parse(urls[i], out) ? 1 : 0;
        benchmark::DoNotOptimize(out);
        if (++i == urls.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] =
        benchmark::Counter(static_cast<double>(accepted) / static_cast<double>(state.iterations()));
}
BENCHMARK(uri_factory_parse);

// Only the host, as the request host lookup needs it.
void uri_factory_parse_fresh_record(benchmark::State& state)
{
    const auto& urls = corpus();
    std::size_t i = 0;
    for (auto _ : state) {
        protocol::uri out;
        protocol::uri_factory::parse(urls[i], out);
        benchmark::DoNotOptimize(out.host);
        if (++i == urls.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uri_factory_parse_fresh_record);

constexpr unsigned curl_set_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

void get_part(CURLU* h, CURLUPart part, unsigned flags)
{
    char* value = nullptr;
    if (curl_url_get(h, part, &value, flags) == CURLUE_OK) {
        benchmark::DoNotOptimize(value);
        curl_free(value);
    }
}

// The reference: parse, then read the same components ours fills (host in
// punycode, as ours gives it).
void curl_url_parse(benchmark::State& state)
{
    const auto& urls = corpus();
    CURLU* h = curl_url();
    std::size_t i = 0, accepted = 0;
    for (auto _ : state) {
        if (curl_url_set(h, CURLUPART_URL, urls[i].c_str(), curl_set_flags) == CURLUE_OK) {
            ++accepted;
            get_part(h, CURLUPART_SCHEME, 0);
            get_part(h, CURLUPART_USER, 0);
            get_part(h, CURLUPART_HOST, CURLU_PUNYCODE);
            get_part(h, CURLUPART_PORT, 0);
            get_part(h, CURLUPART_PATH, 0);
            get_part(h, CURLUPART_QUERY, 0);
            get_part(h, CURLUPART_FRAGMENT, 0);
        }
        if (++i == urls.size())
            i = 0;
    }
    curl_url_cleanup(h);
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] =
        benchmark::Counter(static_cast<double>(accepted) / static_cast<double>(state.iterations()));
}
BENCHMARK(curl_url_parse);

// The reference's parse alone, without reading anything back.
void curl_url_set_only(benchmark::State& state)
{
    const auto& urls = corpus();
    CURLU* h = curl_url();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(curl_url_set(h, CURLUPART_URL, urls[i].c_str(), curl_set_flags));
        if (++i == urls.size())
            i = 0;
    }
    curl_url_cleanup(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(curl_url_set_only);

} // namespace
