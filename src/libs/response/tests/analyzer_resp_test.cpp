/*
 * Sends made-up responses through the response analyser one processing step at a time and checks
 * the verdict numbers, the module that gave the reason and the trust flag. The fixture holds one
 * policy and one set of services with fake engines whose answers and call counts the tests
 * control. State passes between steps in the object record: the headers step writes categories and
 * trust there. Tests of a single step therefore start from a new record, while the threaded test
 * carries one record through headers, preview and, if asked for, full body. In the tables 0 means
 * the page was rewritten, 1 blocked, 2 passed and 3 that the full body is needed.
 */
#include "response/analyzer_resp.h"
#include "response_fixture.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace response_test;
using br::processing_step;

struct analyzer_case : ::testing::Test {
    temp_dir dir;
    br::services_ex services;
    br::policy policy;
    std::shared_ptr<fake_tag_scanner> lists = std::make_shared<fake_tag_scanner>();
    std::shared_ptr<fake_image_matcher> images = std::make_shared<fake_image_matcher>();
    std::shared_ptr<fake_stream_engine> types = std::make_shared<fake_stream_engine>();

    analyzer_case()
    {
        services.responder = make_responder(dir);
        services.codecs = codecs();
        services.phrases = make_phrases(dir);
        services.tag_scanner = lists;
        services.image_matcher = images;
        services.content_engine = types;
        // Searching backwards from position 0 tests the start of the data alone, so "MZ\x90" is an
        // exe while "xMZ" gives the empty detection.
        types->detect = [](const std::string&, const std::string& data) {
            return data.rfind("MZ", 0) == 0 ? vq::content::detection{"exe", 100} : vq::content::detection{};
        };
        // The pages below use this word as a class to get an element hidden.
        lists->words = {"adbox"};
        // The matcher says yes to any picture, so a picture that passes was never shown to it.
        images->answer = true;
        // The masks are chosen against the policy below: 0x10 is trusted, 0x800000 is neither
        // trusted nor blocked, and 0x30 joins the trusted 0x10 with 0x20, which is both trusted
        // and blocked.
        policy.recategorized_domains = {{"kids.test", 0x10}, {"casino.test", 0x800000}, {"mixed.test", 0x30}};
        policy.rule_adult.fulltext_detection_enable = true;
        // The limit is inclusive: "casino poker" weighs exactly 35 and is blocked.
        policy.rule_adult.fulltext_detection_maximum_weight = 35;
        policy.rule_adult.enable_image_filtering = true;
        policy.rule_adult.image_temp_folder = dir.path().string();
        policy.rule_adult.trust_allowed_categories = true;
        policy.rule_adult.trusted_categories = 0x10 | 0x20;
        policy.rule_categories.blocked = 0x20;
        // The tests send lengths of 10 and 5000, one on each side of this limit.
        policy.rule_files.max_file_size = 1000;
        policy.rule_files.file_types = {"exe"};
    }

    // The verdict as its number, as the tables below write it.
    struct numbered_result {
        std::int32_t verdict;
        std::shared_ptr<http::response> response;
    };

    // Builds a new analyser from the fixture's policy and services for each call, so nothing is
    // carried over except through the record, which the caller reads afterwards. The response is
    // passed by shared pointer, so a rewritten body is seen through the caller's own pointer.
    numbered_result analyze(processing_step step, const std::string& host,
                            const std::shared_ptr<http::response>& response, br::object_info& record)
    {
        const br::analyzer_resp analyzer(policy, services);
        auto r = analyzer.analyze(step, get(host, "/x"), response, record);
        return {static_cast<std::int32_t>(r.verdict), std::move(r.response)};
    }
};

// Trust is worked out from the categories: 0x10 meets the trusted mask 0x30 and misses the blocked
// mask 0x20, so kids.test becomes trusted, while 0x30 meets the blocked mask and loses trust. The
// categories are recorded even for a 404 or a blocked response, but in those two cases the trust
// flag stays as it was.
TEST_F(analyzer_case, headers_step)
{
    const struct {
        const char* name;
        const char* host;
        std::uint32_t status;
        const char* length;
        bool trusted_before;
        std::int32_t verdict;
        std::uint64_t categories;
        bool trusted_after;
    } rows[] = {
        {"trusted category", "kids.test", 200, "10", false, 2, 0x10, true},
        {"untrusted category", "casino.test", 200, "10", true, 2, 0x800000, false},
        {"trusted but blocked", "mixed.test", 200, "10", true, 2, 0x30, false},
        {"no category: never trusted", "plain.test", 200, "10", true, 2, 0, false},
        {"404 keeps the flag", "kids.test", 404, "10", false, 2, 0x10, false},
        {"404 keeps the flag set", "casino.test", 404, "5000", true, 2, 0x800000, true},
        {"content block leaves the flag", "kids.test", 200, "5000", false, 1, 0x10, false},
    };
    for (const auto& row : rows) {
        br::object_info record;
        // Each row starts with the opposite of what its host would get from a plain 200 response.
        // A flag left alone and a flag computed anew therefore give different results.
        record.trusted = row.trusted_before;
        const auto result = analyze(processing_step::headers, row.host,
                                    make_response(row.status, {{"Content-Length", row.length}}), record);
        EXPECT_EQ(result.verdict, row.verdict) << row.name;
        EXPECT_EQ(record.categories, row.categories) << row.name;
        EXPECT_EQ(record.trusted, row.trusted_after) << row.name;
        if (row.verdict == 1) {
            EXPECT_EQ(record.scan_info.module, br::module_type::filesize) << row.name;
            EXPECT_TRUE(result.response);
        }
    }
    // Without the adult bit the flag is not touched.
    br::object_info record;
    // 62 is 63 without bit 1. With that bit set, plain.test would lose the flag, as in the fourth
    // row of the table.
    record.scan_flags = 62;
    record.trusted = true;
    analyze(processing_step::headers, "plain.test", make_response(200, {}), record);
    EXPECT_TRUE(record.trusted);
}

// The preview can settle file types and phrase hits at once. Text below the weight limit may still
// reach it later, so the answer is 3, and HTML and pictures also wait for the whole body. The
// image matcher must not be called in this step, hence the zeros in the last column.
TEST_F(analyzer_case, partial_step)
{
    const struct {
        const char* name;
        const char* type;
        const char* body;
        std::int32_t verdict;
        br::module_type module;
        int images_classified;
    } rows[] = {
        {"executable by its first bytes", "application/octet-stream", "MZ\x90", 1, br::module_type::filetype,
         0},
        {"text within the limit waits (adult)", "text/plain", "hello", 3, br::module_type::none, 0},
        {"text hit in the preview", "text/plain", "casino poker", 1, br::module_type::phrases, 0},
        {"html page waits", "text/html", "<p>x</p>", 3, br::module_type::none, 0},
        {"jpeg waits (image)", "image/jpeg", "\xff\xd8", 3, br::module_type::none, 0},
        {"anything else passes", "application/pdf", "%PDF", 2, br::module_type::none, 0},
    };
    for (const auto& row : rows) {
        br::object_info record;
        // The fake is shared by the rows and its counter adds up, so it is reset for each one.
        images->calls = 0;
        const auto result = analyze(processing_step::partial_body, "plain.test",
                                    make_response(200, {{"Content-Type", row.type}}, row.body), record);
        EXPECT_EQ(result.verdict, row.verdict) << row.name;
        EXPECT_EQ(record.scan_info.module, row.module) << row.name;
        EXPECT_EQ(images->calls, row.images_classified) << row.name;
    }
}

TEST_F(analyzer_case, full_body_step)
{
    {
        br::object_info record;
        // The page is kept in a variable because the rewrite happens in this very response, and
        // the hidden element is looked for there.
        const auto page = make_response(200, {{"Content-Type", "text/html"}}, "<div class=adbox>x</div>");
        EXPECT_EQ(analyze(processing_step::full_body, "plain.test", page, record).verdict, 0);
        EXPECT_NE(page->body->find("display:none"), std::string::npos);
    }
    {
        br::object_info record;
        EXPECT_EQ(analyze(processing_step::full_body, "plain.test",
                          make_response(200, {{"Content-Type", "text/html"}}, "<p>casino poker</p>"), record)
                      .verdict,
                  1);
        EXPECT_EQ(record.scan_info.module, br::module_type::phrases);
    }
    {
        br::object_info record;
        EXPECT_EQ(analyze(processing_step::full_body, "plain.test",
                          make_response(200, {{"Content-Type", "image/jpeg"}}, "\xff\xd8"), record)
                      .verdict,
                  1);
        EXPECT_EQ(record.scan_info.module, br::module_type::adult_image);
    }
    // No body or an empty one: nothing runs.
    for (const char* body : {static_cast<const char*>(nullptr), ""}) {
        br::object_info record;
        images->calls = 0;
        EXPECT_EQ(analyze(processing_step::full_body, "plain.test",
                          make_response(200, {{"Content-Type", "image/jpeg"}}, body), record)
                      .verdict,
                  2);
        // Had the matcher been asked, it would have said yes and the verdict would be 1.
        EXPECT_EQ(images->calls, 0);
    }
    // File rules do not run on the full body.
    br::object_info record;
    // The length of 5000 breaks the size limit and "MZ" the type rule, so either rule would turn
    // this 2 into a 1 if it ran here.
    EXPECT_EQ(
        analyze(processing_step::full_body, "plain.test",
                make_response(200, {{"Content-Type", "application/x-msdownload"}, {"Content-Length", "5000"}},
                              "MZ"),
                record)
            .verdict,
        2);
}

// The limited_body step must end in a std::runtime_error and not in a verdict. The message is
// compared exactly, so a change of its wording has to be made here too.
TEST_F(analyzer_case, other_steps_fail)
{
    br::object_info record;
    try {
        analyze(processing_step::limited_body, "plain.test", make_response(200, {}, "x"), record);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "processor::analyze_response - unexpected process type requested in process_response()");
    }
}

} // namespace

namespace {

// The analyser keeps no state and its engines guard themselves, so one
// analyser may serve many threads: every answer equals the lone thread's.
TEST_F(analyzer_case, threads_get_the_answers_of_a_single_thread)
{
    // One analyser is shared on purpose: the fixture's helper would build one per call and hide
    // any state kept between calls.
    const br::analyzer_resp analyzer(policy, services);
    // The bodies lead to different outcomes: phrase hits, hidden elements, a second charset, a
    // picture, a file type and a page with a NUL. The last needs its length of 20 given, since a
    // string made from the bare literal would stop at the NUL after 15 bytes.
    const std::vector<std::pair<std::string, std::string>> corpus = {
        {"text/html", "<p>casino poker</p>"},
        {"text/html", "<div class=adbox>x</div><p>hello</p>"},
        {"text/html; charset=windows-1251", "<p>\xcf\xf0\xe8</p><i id=adbox>y</i>"},
        {"text/plain", "casino poker"},
        {"text/plain", "quiet words"},
        {"image/jpeg", "\xff\xd8\xff"},
        {"application/octet-stream", "MZ\x90"},
        {"text/html", std::string("<p>casino poker\0</p>", 20)},
    };
    struct outcome {
        std::int32_t verdict;
        br::module_type module;
        std::string body;
        // Compares verdict, module and body bytes, so a page rewritten differently in one thread
        // counts as a difference as well.
        bool operator==(const outcome&) const = default;
    };
    // Plays one transaction that depends on i alone, which makes results comparable across
    // threads. Request, response and record are local to the call; a shared response would be
    // rewritten by several threads at once.
    const auto run = [&](std::size_t i) {
        const auto& [type, body] = corpus[i % corpus.size()];
        auto response = make_response(200, {{"Content-Type", type}});
        response->body = std::make_shared<std::string>(body);
        // An odd i gets the trusted host. The corpus has 8 entries, an even number, so an entry
        // meets the same host each time round: entry 3 comes with kids.test for i = 3, 11, 19 and
        // so on.
        const auto request = get(i % 2 ? "kids.test" : "plain.test", "/x");
        br::object_info record;
        analyzer.analyze(processing_step::headers, request, response, record);
        auto r = analyzer.analyze(processing_step::partial_body, request, response, record);
        // The full body is analysed only on request; otherwise the preview's verdict stands.
        if (r.verdict == br::response_verdict::need_full_body) {
            r = analyzer.analyze(processing_step::full_body, request, response, record);
        }
        return outcome{static_cast<std::int32_t>(r.verdict), record.scan_info.module,
                       response->body ? *response->body : std::string()};
    };
    constexpr std::size_t rounds = 400;
    // Filled before any thread starts, so these are the answers of undisturbed calls.
    std::vector<outcome> expected;
    for (std::size_t i = 0; i < rounds; ++i) {
        expected.push_back(run(i));
    }
    // Sized in advance to 3200 entries. Thread t writes only the 400 entries from t * 400 on, so
    // the threads need no lock and the vector never moves its storage.
    std::vector<outcome> seen(rounds * 8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < rounds; ++i) {
                seen[t * rounds + i] = run(i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // The remainder recovers i from the slot: k = 1203 was written by thread 3 for i = 3.
        ASSERT_TRUE(seen[k] == expected[k % rounds]) << "transaction " << k;
    }
}

} // namespace
