// parse_and_adapt throughput on real pages (Debian's FAQ, repeated up to 50
// KiB, 500 KiB and 1 MiB) in UTF-8, windows-1251 and UTF-16LE with a mark,
// with an adapter that changes nothing and with one that hides the 50
// elements planted in each page; gumbo parses the same pages in the same run
// as the reference (it reads UTF-8 only, so the other encodings are
// converted to UTF-8 first, as a filter built on it would have to).
#include "adapters.h"
#include "bench_pages.h"
#include "html/parser.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <gumbo.h>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

struct page_set {
    std::shared_ptr<const std::string> body;
    std::string charset;
    std::shared_ptr<const std::string> as_utf8;
};

const page_set& page(std::size_t size, int encoding)
{
    static std::map<std::pair<std::size_t, int>, page_set> cache;
    auto key = std::make_pair(size, encoding);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    auto codecs = html_tools::make_codec_factory();
    const std::string utf8 = html_tools::faq_page(size);
    auto text = codecs->get_codec("utf-8")->decode(utf8.data(), utf8.size());
    page_set set;
    set.as_utf8 = std::make_shared<const std::string>(utf8);
    if (encoding == 0) {
        set.body = set.as_utf8;
        set.charset = "utf-8";
    } else if (encoding == 1) {
        set.body = codecs->get_codec("windows-1251")->encode(text->data(), text->size());
        set.charset = "windows-1251";
    } else {
        set.body = std::make_shared<const std::string>(
            "\xFF\xFE" + *codecs->get_codec("utf-16le")->encode(text->data(), text->size()));
        set.charset = "";
    }
    return cache[key] = set;
}

void parse_and_adapt(benchmark::State& state, bool hide)
{
    const auto& p = page(static_cast<std::size_t>(state.range(0)) * 1024, static_cast<int>(state.range(1)));
    auto codecs = html_tools::make_codec_factory();
    std::size_t hidden = 0;
    for (auto _ : state) {
        std::shared_ptr<protocol::html::adapter> adapter;
        std::shared_ptr<html_tools::hiding_adapter> hider;
        if (hide)
            adapter = hider = std::make_shared<html_tools::hiding_adapter>(
                std::set<std::u16string>{}, std::set<std::u16string>{u"hv-ad"});
        else
            adapter = std::make_shared<html_tools::unchanged_adapter>();
        auto parser = protocol::html::parser_factory::create_parser(codecs, adapter);
        std::string charset;
        std::shared_ptr<std::string> out;
        benchmark::DoNotOptimize(parser->parse_and_adapt("text/html", p.charset, p.body, charset, out));
        if (hider)
            hidden = hider->hidden;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.body->size()));
    state.counters["hidden"] = static_cast<double>(hidden);
}

void BM_parse_and_adapt_unchanged(benchmark::State& state)
{
    parse_and_adapt(state, false);
}
void BM_parse_and_adapt_hide50(benchmark::State& state)
{
    parse_and_adapt(state, true);
}

void BM_gumbo(benchmark::State& state)
{
    const auto& p = page(static_cast<std::size_t>(state.range(0)) * 1024, static_cast<int>(state.range(1)));
    auto codecs = html_tools::make_codec_factory();
    for (auto _ : state) {
        std::shared_ptr<const std::string> utf8 = p.body;
        if (state.range(1) != 0) {
            // gumbo reads UTF-8 only.
            auto codec = codecs->get_codec(p.charset.empty() ? "utf-16le" : p.charset);
            const std::size_t skip = p.charset.empty() ? 2 : 0;
            auto text = codec->decode(p.body->data() + skip, p.body->size() - skip);
            utf8 = codecs->get_codec("utf-8")->encode(text->data(), text->size());
        }
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, utf8->data(), utf8->size());
        benchmark::DoNotOptimize(output->root);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.body->size()));
}

// Arguments: page size in KiB, encoding (0 UTF-8, 1 windows-1251, 2 UTF-16LE).
void pages(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"KiB", "enc"});
    for (int enc : {0, 1, 2})
        for (int kib : {50, 500, 1024})
            b->Args({kib, enc});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_parse_and_adapt_unchanged)->Apply(pages);
BENCHMARK(BM_parse_and_adapt_hide50)->Apply(pages);
BENCHMARK(BM_gumbo)->Apply(pages);

} // namespace
