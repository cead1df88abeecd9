// The response checks on HTML pages of 20 KiB, 500 KiB and 1 MiB (Debian's
// FAQ repeated, 50 ad elements planted): the whole pipeline (headers,
// preview and full-body steps) with every check on, and each part alone so
// the share of each can be read off: the parse with nothing to do (the HTML
// stack's floor, the reference), the parse with element hiding, the parse
// with text collection and the text checks, the phrase scan and the text
// classifier over the collected page text.
#include "adapters.h"
#include "adblock/scanner.h"
#include "bench_pages.h"
#include "checks/classifier.h"
#include "classifiers/phrase_loader.h"
#include "classifiers/phrase_matcher.h"
#include "classifiers/text_classifier.h"
#include "html/parser.h"
#include "http/request.h"
#include "http/response.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "response/analyzer_resp.h"
#include "response/block_page/responder.h"
#include "response/token_scanner.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string lists_dir()
{
    const char* dir = std::getenv("HV_ADBLOCK_LISTS_DIR");
    return dir && *dir ? dir
                       : "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/"
                         "uBlock0@raymondhill.net/"
                         "assets/thirdparties/easylist";
}

std::string page_of(std::size_t size)
{
    static std::map<std::size_t, std::string> cache;
    if (auto it = cache.find(size); it != cache.end()) {
        return it->second;
    }
    return cache[size] = html_tools::faq_page(size);
}

// Everything the policy engine would be handed, built once.
struct setting {
    fs::path dir;
    br::services_ex services;
    br::policy policy;

    setting()
    {
        char pattern[] = "/tmp/hv_resp_benchXXXXXX";
        dir = ::mkdtemp(pattern);
        services.codecs = html_tools::make_codec_factory();

        // A weighted list of 2000 phrases that ordinary pages do not hold,
        // plus a few that they do, below the blocking weight.
        {
            std::ofstream out(dir / "weighted.conf");
            for (int i = 0; i < 2000; ++i) {
                out << "<zqx" << i << "word><5>\n";
            }
            out << "<debian><1>\n<package><1>\n<kernel><1>\n";
        }
        services.phrases = adult::phrases::matcher_factory::get_matcher(
            adult::phrases::loader_factory::get_loader({(dir / "weighted.conf").string()}), false);

        std::ofstream(dir / "planted.txt") << "[Adblock Plus 2.0]\n##.hv-ad\n";
        zradb::config lists;
        lists.temp_folder = (dir / "lists").string();
        fs::create_directories(lists.temp_folder);
        lists.adblock_files = {(dir / "planted.txt").string()};
        if (fs::exists(lists_dir() + "/easylist.txt")) {
            lists.adblock_files.insert(lists_dir() + "/easylist.txt");
            lists.privacy_files = {lists_dir() + "/easyprivacy.txt"};
        }
        services.tag_scanner = zradb::scanner_factory::get_tag_scanner(lists);

        br::response_options o;
        o.product_name = "Halvetra";
        o.product_version = "7.1.0.3141";
        o.blocked_page = (dir / "page.html").string();
        std::ofstream(o.blocked_page) << "<html>{{MODULE}}</html>";
        o.bypass_page = (dir / "bypass.html").string();
        std::ofstream(o.bypass_page) << "";
        o.blocked_image = (dir / "image.gif").string();
        std::ofstream(o.blocked_image) << "GIF89a";
        services.responder = br::responder_factory::create_responder(L"bench", false, false, o);

        policy.rule_adult.fulltext_detection_enable = true;
        policy.rule_adult.fulltext_detection_maximum_weight = 100000;
        policy.rule_adult.fulltext_detection_maximum_size = 2 << 20; // every page is scanned whole
        policy.rule_categories.blocked = 0x800000;                   // gambling
        policy.rule_dynamic.enabled = true;
        policy.rule_dynamic.classifiers = 0x800000;
        policy.rule_dynamic.models_folder = std::string(HV_FIXTURES_DIR) + "/classifiers/text";
        // The classifier runs on every page but never decides, so every page
        // is measured through to its rewrite.
        policy.rule_dynamic.probability = 2.0;
        services.classifier = std::make_shared<br::classifier>(policy.rule_dynamic, policy.rule_categories);
        policy.rule_files.max_file_size = 100 << 20;
        policy.rule_files.content_types = {"application/x-msdownload"};
        policy.rule_files.file_names = {".*\\.exe"};
    }
};

setting& the_setting()
{
    static setting s;
    return s;
}

std::shared_ptr<http::request> request()
{
    auto r = std::make_shared<http::request>();
    r->method = "GET";
    r->uri = "/doc/faq.html";
    r->headers.set_header("Host", "www.example.org");
    return r;
}

std::shared_ptr<http::response> response(const std::string& page)
{
    auto r = std::make_shared<http::response>();
    r->status_code = 200;
    r->headers.set_header("Content-Type", "text/html; charset=utf-8");
    r->headers.set_header("Content-Length", std::to_string(page.size()));
    r->body = std::make_shared<std::string>(page);
    return r;
}

void run_pipeline(benchmark::State& state, std::uint64_t scan_flags)
{
    auto& s = the_setting();
    const br::analyzer_resp analyzer(s.policy, s.services);
    const std::string page = page_of(static_cast<std::size_t>(state.range(0)));
    const auto req = request();
    std::int32_t verdict = 0;
    for (auto _ : state) {
        auto resp = response(page);
        br::object_info record;
        record.scan_flags = scan_flags;
        analyzer.analyze(br::processing_step::headers, req, resp, record);
        analyzer.analyze(br::processing_step::partial_body, req, resp, record);
        verdict = static_cast<std::int32_t>(
            analyzer.analyze(br::processing_step::full_body, req, resp, record).verdict);
        benchmark::DoNotOptimize(resp);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["verdict"] = verdict;
}

// Every check on: hiding (ad-block, privacy) and text (phrases, classifier).
void BM_pipeline_all(benchmark::State& state)
{
    run_pipeline(state, 63);
}

// Element hiding only.
void BM_pipeline_hiding_only(benchmark::State& state)
{
    run_pipeline(state, 8 | 16);
}

// Text collection, phrases and the classifier only.
void BM_pipeline_text_only(benchmark::State& state)
{
    run_pipeline(state, 1 | 2);
}

// Reference: the parser over the same page with an adapter that does nothing.
void BM_parse_unchanged(benchmark::State& state)
{
    auto& s = the_setting();
    const auto page = std::make_shared<const std::string>(page_of(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto parser = protocol::html::parser_factory::create_parser(
            s.services.codecs, std::make_shared<html_tools::unchanged_adapter>());
        std::string charset;
        std::shared_ptr<std::string> out;
        benchmark::DoNotOptimize(parser->parse_and_adapt("text/html", "utf-8", page, charset, out));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page->size()));
}

// The page text as the text checks get it (lower-case UTF-8).
std::string page_text(std::size_t size)
{
    auto& s = the_setting();
    auto scanner = std::make_shared<br::token_scanner>();
    scanner->collect_text = true;
    scanner->scan_links = true;
    auto parser = protocol::html::parser_factory::create_parser(s.services.codecs, scanner);
    std::string charset;
    std::shared_ptr<std::string> out;
    parser->parse_and_adapt("text/html", "utf-8", std::make_shared<const std::string>(page_of(size)), charset,
                            out);
    std::u16string joined;
    for (const auto& t : scanner->texts) {
        joined += t;
        joined.push_back(u' ');
    }
    auto text = s.services.codecs->get_codec("utf-8")->encode(joined.data(), joined.size());
    for (char& c : *text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return *text;
}

void BM_phrases_on_page_text(benchmark::State& state)
{
    auto& s = the_setting();
    const std::string text = page_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.services.phrases->match(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_classifier_on_page_text(benchmark::State& state)
{
    auto& s = the_setting();
    const std::string text = page_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.services.classifier->get()->classify(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

#define PAGE_SIZES Arg(20 << 10)->Arg(500 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_parse_unchanged)->PAGE_SIZES;
BENCHMARK(BM_pipeline_all)->PAGE_SIZES;
BENCHMARK(BM_pipeline_hiding_only)->PAGE_SIZES;
BENCHMARK(BM_pipeline_text_only)->PAGE_SIZES;
BENCHMARK(BM_phrases_on_page_text)->PAGE_SIZES;
BENCHMARK(BM_classifier_on_page_text)->PAGE_SIZES;

} // namespace
