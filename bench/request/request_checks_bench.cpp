// Request checks per second for one policy with every request check of the
// first half enabled (exclusions, category detection, category check with the
// ctiru list, list check with EasyList and EasyPrivacy, custom categories, HTTP
// request rules, URL heuristics), run in the order the
// request pipeline calls them and stopping at the first block, over requests
// made from the hosts and paths that the Debian copies of EasyList and
// EasyPrivacy name, mixed with ordinary pages of the same hosts. The list
// scan alone runs beside it as the reference.
#include "adblock/scanner.h"
#include "checks/classifier.h"
#include "checks/detector.h"
#include "checks/heuristics_analyzer.h"
#include "dat_writer.h"
#include "engines/category_mapper.h"
#include "engines/dat_engine.h"
#include "http/request.h"
#include "http/response.h"
#include "lists/custom_lists.h"
#include "lists/hashed_list.h"
#include "lists_writer.h"
#include "policy/services.h"
#include "request/analyzer_req.h"
#include "request/categories.h"
#include "request/custom.h"
#include "request/sanitation.h"
#include "request/subs_url.h"
#include "request/whitelister.h"
#include "response/block_page/responder.h"
#include "video_lookup/finder.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Drops the video finder's messages, so no logging mixes with the benchmark output.
class quiet_video_logger final : public yt::ilogger {
public:
    void ytapi_error(const char*) override {}
    void preseed_file_load_error(const char*) override {}
};

// An empty HV_ADBLOCK_LISTS_DIR counts as unset and falls back to the packaged lists.
std::string lists_dir()
{
    const char* dir = std::getenv("HV_ADBLOCK_LISTS_DIR");
    return dir && *dir ? dir
                       : "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/"
                         "uBlock0@raymondhill.net/"
                         "assets/thirdparties/easylist";
}

// "||host/path^$options" gives host and path.
void read_targets(const std::string& file, std::vector<std::pair<std::string, std::string>>& out)
{
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read " + file + " (package webext-ublock-origin-firefox)");
    }
    std::string line;
    while (std::getline(in, line)) {
        // Only host-anchored rules name a host at a known place, so comments, exceptions starting
        // with "@@" and element-hiding rules are passed over.
        if (line.rfind("||", 0) != 0) {
            continue;
        }
        // The search starts behind the leading "||" and stops at the first separator, wildcard,
        // anchor or option mark. For "||ads.example.com/banner^$image" end is 24, so rest takes 22
        // characters, "ads.example.com/banner", which splits into the host "ads.example.com" and
        // the path "/banner".
        auto end = line.find_first_of("^$*|", 2);
        std::string rest = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        const auto slash = rest.find('/');
        std::string host = rest.substr(0, slash);
        // A rule cut at a wildcard can leave just a fragment: "||ad*.example.com" gives "ad",
        // which has no dot and is dropped.
        if (host.empty() || host.find('.') == std::string::npos) {
            continue;
        }
        // The path is never empty and always starts with a slash, which the URLs put together in
        // run() and run_pipeline() rely on.
        out.emplace_back(host, slash == std::string::npos ? "/" : rest.substr(slash));
    }
}

// Builds one policy, the separate checks and the full pipeline over it, and the two request sets.
// The run methods are const and keep their per-request state in locals, because all benchmark
// threads share a single instance.
struct policy_checks {
    fs::path temp;
    std::shared_ptr<zradb::url_scanner> scanner;
    std::shared_ptr<br::iwhitelister> whitelister;
    std::unique_ptr<br::detector> detector;
    std::unique_ptr<br::categories> categories;
    std::unique_ptr<br::subs_url> subs_url;
    std::unique_ptr<br::custom> custom;
    std::unique_ptr<br::sanitation> sanitation;
    std::unique_ptr<br::heuristics_analyzer> heuristics;
    std::unique_ptr<br::analyzer_req> pipeline;
    std::vector<std::shared_ptr<http::request>> corpus;
    // The same requests sent to hosts no list names, so every check runs to its end.
    std::vector<std::shared_ptr<http::request>> passing;

    policy_checks()
    {
        // The process id keeps two benchmark processes running at once from writing to, or
        // deleting, each other's files.
        temp = fs::temp_directory_path() / ("request_checks_bench_" + std::to_string(::getpid()));
        fs::create_directories(temp / "lists");

        std::vector<std::pair<std::string, std::string>> targets;
        read_targets(lists_dir() + "/easylist.txt", targets);
        read_targets(lists_dir() + "/easyprivacy.txt", targets);
        // The fixed seed gives the same order on every run with the same lists and standard
        // library, so results stay comparable. Shuffling also mixes the hosts of both lists
        // instead of leaving them in file order.
        std::mt19937 rng(11);
        std::shuffle(targets.begin(), targets.end(), rng);
        const char* agents[] = {
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
            "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"};
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto& [host, path] = targets[i];
            auto r = std::make_shared<http::request>();
            r->method = "GET";
            // Every other request is an ordinary page of the same host.
            r->uri = i % 2 == 0 ? path : "/news/2024/article-" + std::to_string(i) + ".html?ref=home&page=2";
            r->headers.set_header("Host", host);
            r->headers.set_header("User-Agent", agents[i % 2]);
            r->headers.set_header("Accept", i % 3 == 0 ? "image/avif,image/webp,*/*" : "*/*");
            // The referer is the host of the next target, wrapping to the first one after the
            // last, so a request usually looks like a third-party load.
            r->headers.set_header("Referer",
                                  "https://" + targets[(i + 1) % targets.size()].first + "/index.html");
            // Copied before r is moved into the corpus. Only Host and Referer are replaced, so
            // both sets have the same methods, paths and agents at the same index.
            auto clean = std::make_shared<http::request>(*r);
            clean->headers.set_header("Host", "site" + std::to_string(i) + ".example.org");
            clean->headers.set_header("Referer", "https://portal.example.org/index.html");
            passing.push_back(std::move(clean));
            corpus.push_back(std::move(r));
        }

        // A category database over a third of the hosts.
        const categories::mapper names;
        std::vector<catdb::record> records;
        const char* categories_used[] = {"advertising", "user_tracking", "news_media", "gambling", "games"};
        // Takes every third target. Since 3 and 5 share no factor, i % 5 runs through 0, 3, 1, 4,
        // 2 and all five category names get used.
        for (std::size_t i = 0; i < targets.size(); i += 3) {
            records.push_back({targets[i].first, names.map_subscription(categories_used[i % 5])});
        }
        const std::string image = catdb::build_image(records);
        // The engine gets the image as a shared byte array together with its length, so the bytes
        // are copied out of the string, which is local to this constructor.
        std::shared_ptr<unsigned char[]> bytes(new unsigned char[image.size()]);
        std::memcpy(bytes.get(), image.data(), image.size());
        auto db = categories::dat::factory::get_engine(
            categories::dat::connection("bench.dat", bytes, image.size()), false);

        // The policy is filled in step by step. Each check is built only after the fields it is
        // given have been set, so a new setting belongs above the construction that uses it.
        br::policy p;
        p.block_ads = true;
        p.protect_privacy = true;
        p.recategorized_domains = {
            {"example.com", static_cast<std::int64_t>(names.map_subscription("news_media"))}};
        // Only one of the five categories in the database is blocked, so a host being categorised
        // does not by itself mean that its request is blocked.
        p.rule_categories.blocked = names.map_subscription("gambling");
        // The hosts of the passing set are made up and absent from the database, so blocking
        // uncategorised hosts would defeat their purpose.
        p.rule_categories.block_noncategorized_domains = false;
        // The second mask is 63 with the bit of value 8 cleared, which is 55.
        p.exclusions.domains = {{".intranet.example", 0}, {"cdn.example.net", 63 & ~8}};
        p.exclusions.request_uris = {{"https?://updates\\.example\\.org/.*", 0}};
        p.exclusions.ip4_subnets = {{{0x0A000000, 8}, 0}};

        const std::string sample = HV_FIXTURES_DIR "/etc_sample/";
        p.response_options.product_name = "Halvetra";
        p.response_options.product_version = "7.1.0.3141";
        p.response_options.blocked_page = sample + "blocked_page.html";
        p.response_options.bypass_page = sample + "bypass_partial.html";
        p.response_options.blocked_image = sample + "blocked_image.gif";
        auto responder = br::responder_factory::create_responder(L"bench", true, false, p.response_options);

        zradb::config lists;
        lists.temp_folder = (temp / "lists").string();
        // These are the same two files that the targets were read from, so the even-numbered
        // corpus requests use hosts and paths taken from rules the scanner loads.
        lists.adblock_files = {lists_dir() + "/easylist.txt"};
        lists.privacy_files = {lists_dir() + "/easyprivacy.txt"};
        scanner = zradb::scanner_factory::get_url_scanner(lists);

        const std::string phrases = (temp / "heuristics.conf").string();
        // The temporary stream is closed at the end of this statement, so the phrases are on disk
        // before the heuristics analyzer is given the path.
        std::ofstream(phrases)
            << "<casino><30>\n<poker><20>\n<porn><40>\n<xxx><40>\n<bet><10>\n<adult><15>\n";
        p.rule_adult.enable_heuristics = true;
        p.rule_adult.heuristics_maximum_weight = 40;
        p.rule_adult.heuristics_list = phrases;

        // Custom lists and the ctiru list over a few hundred of the hosts.
        std::string custom_hosts;
        std::vector<std::string> ctiru_urls;
        // Samples targets 1, 98, 195 and so on. The custom list takes the target itself and the
        // ctiru list the one after it, so the two name neighbouring entries; at the very last
        // index there is no next one and both use the same target.
        for (std::size_t i = 1; i < targets.size(); i += 97) {
            custom_hosts += targets[i].first + "\n";
            ctiru_urls.push_back(targets[i + 1 < targets.size() ? i + 1 : i].first + "/");
        }
        // Two lists are written but custom_categories selects only "blocked_list", so the other
        // one is present without being chosen by the policy.
        const auto folders = lists_fixture::write_custom_lists(
            temp / "custom", {{"blocked_list", custom_hosts}, {"other_list", "intranet.example\n"}});
        const std::string ctiru_file = (temp / "ctiru.dat").string();
        // Must be written before the matcher for the category check is created from this path
        // further down.
        lists_fixture::write_file(ctiru_file, lists_fixture::build(lists_fixture::from_urls(ctiru_urls)));
        p.rule_categories.block_ctiru = true;
        p.custom_categories = {"blocked_list"};
        p.rule_http.domains = {"blocked.example", ".tracking.example"};
        p.rule_http.urls = {"https?://[^/]+/wp-admin/.*", ".*\\.exe"};
        // The corpus sends GET with two browser agents, so neither these patterns nor the TRACE
        // rule can match; they add work without raising the blocked share.
        p.rule_http.useragents = {".*curl/.*", ".*sqlmap.*"};
        p.rule_http.methods = {"TRACE"};

        whitelister = br::whitelister_factory::create(p.exclusions);
        custom = std::make_unique<br::custom>(domains::txt::kernel_factory::get_kernel(folders),
                                              p.custom_categories, responder);
        sanitation = std::make_unique<br::sanitation>(p.ignore_case_rules, p.rule_http, responder);
        detector = std::make_unique<br::detector>(db, p.recategorized_domains);
        categories = std::make_unique<br::categories>(
            p.rule_categories, responder,
            blacklist::matcher_factory::get_matcher(blacklist::loader_factory::get_loader({ctiru_file})));
        subs_url = std::make_unique<br::subs_url>(p, responder, scanner);
        heuristics = std::make_unique<br::heuristics_analyzer>(p.rule_adult);

        // The whole pipeline of the same policy, with dynamic categorisation
        // of uncategorised and untrusted hosts and the video blocker on; the
        // adapters are left off so the shared requests stay unchanged.
        p.rule_dynamic.enabled = true;
        p.rule_dynamic.classifiers = names.map_subscription("gambling");
        p.rule_dynamic.models_folder = HV_FIXTURES_DIR "/classifiers/text";
        p.rule_youtube.enable = true;
        p.rule_youtube.restrictions = 0;
        // The scanner, category database and responder are the very objects the separate checks
        // use, while the custom lists and the ctiru matcher are requested from their factories
        // again.
        br::services_ex services;
        services.url_scanner = scanner;
        services.categories_db = db;
        services.custom_db = domains::txt::kernel_factory::get_kernel(folders);
        services.ctiru_list =
            blacklist::matcher_factory::get_matcher(blacklist::loader_factory::get_loader({ctiru_file}));
        services.responder = responder;
        services.classifier = std::make_shared<br::classifier>(p.rule_dynamic, p.rule_categories);
        services.video_finder = yt::factory::create(1, "", std::make_shared<quiet_video_logger>());
        pipeline = std::make_unique<br::analyzer_req>(p, services);
    }

    ~policy_checks()
    {
        // The pipeline, this member and subs_url were all handed the scanner, whose temporary
        // folder lies under temp. All three are released, and the custom lists too, before the
        // folder is deleted.
        pipeline.reset();
        scanner.reset();
        subs_url.reset();
        custom.reset();
        // With an error code remove_all reports a failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ec;
        fs::remove_all(temp, ec);
    }

    // One request through every check; true when one blocked it.
    bool run(const std::shared_ptr<http::request>& request) const
    {
        br::object_info info;
        info.user_ip = "192.0.2.7";
        std::string referer, host;
        request->headers.get_header("Referer", referer);
        host = request->get_host();
        // The exclusion flags and the categories are put into info first, because every check
        // below receives it. The URL is rebuilt from host and path as plain http.
        info.scan_flags = whitelister->found(host, referer, "http://" + host + request->uri);
        info.categories = detector->detect_categories(request);
        // From here the first block returns at once, so a request blocked by category never pays
        // for the list scan, while a passing one pays for all five checks.
        if (categories->should_block(request, info).verdict == br::request_verdict::block)
            return true;
        if (subs_url->should_block(request, info).verdict == br::request_verdict::block)
            return true;
        if (custom->should_block(request, info).verdict == br::request_verdict::block)
            return true;
        if (sanitation->should_block(request, info).verdict == br::request_verdict::block)
            return true;
        // The heuristics result has a plain flag instead of a verdict, so it is returned directly
        // as the answer of the last check.
        return heuristics->should_block(request, info).blocked;
    }

    // The same request through the request pipeline; true when it blocked.
    bool run_pipeline(const std::shared_ptr<http::request>& request) const
    {
        br::object_info info;
        info.user_ip = "192.0.2.7";
        std::string referer, host;
        request->headers.get_header("Referer", referer);
        host = request->get_host();
        // Exclusions and category detection happen outside the analyzer, exactly as in run(), so
        // their cost is part of both measurements.
        info.scan_flags = whitelister->found(host, referer, "http://" + host + request->uri);
        info.categories = detector->detect_categories(request);
        return pipeline->analyze_normal_request(request, info).verdict == br::request_verdict::block;
    }
};

policy_checks& checks()
{
    // Built on the first call. Initialisation of a local static is thread-safe, so with 16 threads
    // one builds the fixture while the others wait. Benchmarks call this before their timed loop,
    // which keeps the loading of the lists out of the results.
    static policy_checks instance;
    return instance;
}

// Runs `check` over `requests`, each thread from its own place in them, and
// reports the share it blocks.
template <class Check>
void over_requests(benchmark::State& state, const std::vector<std::shared_ptr<http::request>>& requests,
                   Check check)
{
    // Spreads the starting points so threads do not walk the same requests in step: thread 0
    // starts at 0, thread 2 at 15838, each taken modulo the number of requests.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    std::int64_t blocked = 0;
    for (auto _ : state) {
        // The modulo wraps round when the iterations outnumber the requests, and it needs a set
        // that is not empty.
        blocked += check(requests[i++ % requests.size()]) ? 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
    // Dividing by the iterations turns the count into a share: 250 blocked in 1,000 iterations
    // shows as 0.25.
    state.counters["blocked_share"] =
        benchmark::Counter(static_cast<double>(blocked), benchmark::Counter::kAvgIterations);
}

void BM_request_checks(benchmark::State& state)
{
    auto& c = checks();
    over_requests(state, c.corpus, [&c](const auto& request) { return c.run(request); });
    // Counters are added up over the threads, so without averaging a 16-thread run would show 16
    // times the real corpus size.
    state.counters["corpus"] =
        benchmark::Counter(static_cast<double>(c.corpus.size()), benchmark::Counter::kAvgThreads);
}
// The rate is taken from wall-clock time, so the 16-thread figure shows the throughput of all
// threads together and can be set against the single-thread one.
BENCHMARK(BM_request_checks)->Threads(1)->Threads(16)->UseRealTime();

// The worst case for run(): without an early block, the cost of every check is counted for each
// request. A blocked_share above zero means that some requests still stopped early.
void BM_request_checks_all_pass(benchmark::State& state)
{
    auto& c = checks();
    over_requests(state, c.passing, [&c](const auto& request) { return c.run(request); });
}
BENCHMARK(BM_request_checks_all_pass)->Threads(1)->Threads(16)->UseRealTime();

// Uses the same corpus and starting offsets as BM_request_checks, so the two rates differ by what
// the analyzer does and not by the input.
void BM_request_pipeline(benchmark::State& state)
{
    auto& c = checks();
    over_requests(state, c.corpus, [&c](const auto& request) { return c.run_pipeline(request); });
}
BENCHMARK(BM_request_pipeline)->Threads(1)->Threads(16)->UseRealTime();

// Here hosts without a category reach the pipeline, the kind that dynamic categorisation is
// switched on for.
void BM_request_pipeline_all_pass(benchmark::State& state)
{
    auto& c = checks();
    over_requests(state, c.passing, [&c](const auto& request) { return c.run_pipeline(request); });
}
BENCHMARK(BM_request_pipeline_all_pass)->Threads(1)->Threads(16)->UseRealTime();

// Reference: the list scan alone over the same requests.
void BM_list_scan_only(benchmark::State& state)
{
    auto& c = checks();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    zradb::list_kinds enabled("00011");
    for (auto _ : state) {
        // The message is made inside the timed loop, so the figure covers preparing the scanner's
        // input as well as the scan.
        const auto message = br::subs_url::make_message(*c.corpus[i++ % c.corpus.size()]);
        // A fresh result for each scan, so matches of one request cannot carry over into the next.
        zradb::list_kinds matched;
        benchmark::DoNotOptimize(c.scanner->scan(enabled, message, matched));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_list_scan_only)->Threads(1)->Threads(16)->UseRealTime();

} // namespace
