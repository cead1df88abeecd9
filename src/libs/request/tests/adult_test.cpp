#include "check_fixture.h"
#include "checks/adult.h"
#include "classifiers/phrase_loader.h"
#include "classifiers/phrase_matcher.h"
#include "http/response.h"
#include "lists/hashed_list.h"
#include "localization/factory.h"
#include "policy/services.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using namespace request_test;

// The factory is built on the first call and then shared by the tests that follow. The temp_dir is
// a local of the initializer, so its lifetime has ended by the time the factory is returned.
std::shared_ptr<localization::factory> codecs()
{
    static const auto f = [] {
        temp_dir dir;
        return std::make_shared<localization::factory>(fs::path(dir.write("icudt51l.dat", "x")).wstring());
    }();
    return f;
}

// Lists one URL prefix; counts the lookups.
struct fake_iwf final : blacklist::imatcher {
    // Both fields are mutable because match is const, yet the tests need to see how often it ran
    // and which URL it was given.
    mutable int calls = 0;
    mutable std::string asked;
    blacklist::match_outcome match(std::string_view url) const override
    {
        ++calls;
        asked = std::string(url);
        // A prefix test: "bad.test/img" is listed, while "bad.test" without the slash is not.
        if (url.rfind("bad.test/", 0) == 0) {
            // The 64 characters serve as the match detail, which the request test expects to find
            // again in result_details.
            return {true, std::string(64, 'A')};
        }
        return {};
    }
};

// GoogleTest creates a new fixture object for each test, so changes to the rule or to the call
// counter do not carry over. dir is declared first and therefore destroyed last, after the
// services that were built from its files.
struct adult_case : ::testing::Test {
    temp_dir dir;
    br::services_ex services;
    std::shared_ptr<fake_iwf> iwf = std::make_shared<fake_iwf>();
    br::rule_adult rule;

    adult_case()
    {
        services.responder = std::const_pointer_cast<br::iresponder>(make_responder(dir));
        services.codecs = codecs();
        // The services and the fixture hold the same object, so a test can read calls and asked
        // after the check has run.
        services.iwf_list = iwf;
        // One hit of each phrase weighs 20 + 15 = 35, exactly the maximum set below. Either phrase
        // alone stays under it.
        const auto file = dir.write("weighted.conf", "<casino><20>\n<poker><15>\n");
        services.phrases = adult::phrases::matcher_factory::get_matcher(
            adult::phrases::loader_factory::get_loader({file}), false);
        rule.fulltext_detection_enable = true;
        rule.fulltext_detection_maximum_weight = 35;
        // This limit divides the decision table into its "within" and "over" rows.
        rule.fulltext_detection_maximum_size = 100;
        rule.loaded = true;
        rule.trust_allowed_categories = true;
        rule.trusted_categories = 0x10 | 0x20;
    }

    // An empty encoding or length leaves that header out altogether, so the check sees it as
    // absent rather than as present but empty.
    static std::shared_ptr<http::response> response(const std::string& type, const std::string& body,
                                                    const std::string& encoding = "",
                                                    const std::string& length = "")
    {
        auto r = std::make_shared<http::response>();
        r->status_code = 200;
        r->headers.set_header("Content-Type", type);
        if (!encoding.empty()) {
            r->headers.set_header("Content-Encoding", encoding);
        }
        if (!length.empty()) {
            r->headers.set_header("Content-Length", length);
        }
        r->body = std::make_shared<std::string>(body);
        return r;
    }
};

TEST_F(adult_case, response_decision_table)
{
    const std::string hit = "Casino and POKER"; // weight 35: blocks
    // With 200 bytes of filler the body is over the limit of 100, while hit alone, at 16 bytes, is
    // within it.
    const std::string big(200, 'x');
    const struct {
        const char* name;
        bool partial;
        bool trusted;
        std::string type;
        std::string body;
        // The bodies are plain text even where a row says gzip or br. A scan of the raw bytes
        // would find both phrases, so a verdict other than 1 shows that no such scan decided the
        // row.
        std::string encoding;
        // 1 blocks, 2 lets the response go and 3 waits for more of the body. A partial body within
        // the limit that is not blocked answers 3, but once it is over the limit the answer is 2,
        // as waiting longer would not help.
        std::int32_t verdict;
    } rows[] = {
        {"within, full, skip", false, true, "text/plain", hit, "", 2},
        {"within, partial, skip", true, true, "text/plain", hit, "", 3},
        {"within, full, html: left to the HTML check", false, false, "text/html", hit, "", 2},
        {"within, full, text", false, false, "text/plain; charset=utf-8", hit, "", 1},
        {"within, full, json", false, false, "application/json", hit, "", 1},
        {"within, full, xhtml", false, false, "application/xhtml+xml", hit, "", 1},
        {"within, partial, gzip", true, false, "text/plain", hit, "gzip", 3},
        {"within, partial, brotli", true, false, "text/plain", hit, "br", 3},
        {"within, partial, html", true, false, "text/html", hit, "", 3},
        {"within, partial, text scanned", true, false, "text/plain", hit, "", 1},
        {"within, partial, clean text", true, false, "text/plain", "hello", "", 3},
        {"over, skip", false, true, "text/plain", big + hit, "", 2},
        {"over, full, html scanned raw", false, false, "text/html", big + hit, "", 1},
        {"over, partial, gzip", true, false, "text/plain", big + hit, "gzip", 2},
        {"over, partial, scanned", true, false, "text/plain", big + hit, "", 1},
        {"over, partial, clean", true, false, "text/plain", big, "", 2},
        {"image", false, false, "image/png", hit, "", 2},
        {"media type in capitals", false, false, "TEXT/PLAIN", hit, "", 1},
    };
    // The blocked mask 0x4 shares no bit with the categories used below, so it does not cancel the
    // trust in any row.
    const br::adult check(rule, 0x4, services);
    for (const auto& row : rows) {
        br::object_info record;
        // 0x10 lies inside the trusted mask 0x30, so the scan is skipped. 0x40 lies outside it, so
        // the body is open to scanning.
        record.categories = row.trusted ? 0x10 : 0x40;
        const auto result = check.process_response(row.partial, get("h.test", "/p"),
                                                   response(row.type, row.body, row.encoding), record);
        EXPECT_EQ(br::number(result.verdict), row.verdict) << row.name;
        if (row.verdict == 1) {
            EXPECT_EQ(record.scan_info.module, br::module_type::phrases) << row.name;
            EXPECT_EQ(record.scan_info.result_text, "35") << row.name;
            // The details list the phrases found in lower case, each followed by a comma, although
            // the body spells them with capitals.
            EXPECT_EQ(record.scan_info.result_details, "casino,poker,") << row.name;
        }
        EXPECT_FALSE(record.trusted) << row.name; // the response side never writes it
    }
}

TEST_F(adult_case, weight_at_the_maximum_blocks)
{
    // The body weighs 35. A maximum of 35 is reached and blocks, while 36 is not reached and the
    // response passes with 2.
    for (const auto& [maximum, verdict] : {std::pair{35, 1}, std::pair{36, 2}}) {
        rule.fulltext_detection_maximum_weight = maximum;
        const br::adult check(rule, 0, services);
        br::object_info record;
        EXPECT_EQ(
            br::number(check.process_response(false, get("h"), response("text/plain", "casino poker"), record)
                           .verdict),
            verdict)
            << maximum;
    }
}

TEST_F(adult_case, response_passes_outside_its_scope)
{
    const br::adult check(rule, 0, services);
    br::object_info no_adult;
    // 62 is 63 without bit 0, the adult group, so the same body that blocks elsewhere passes here.
    no_adult.scan_flags = 62;
    EXPECT_EQ(
        br::number(check.process_response(false, get("h"), response("text/plain", "casino poker"), no_adult)
                       .verdict),
        2);
    br::object_info record;
    auto not_found = response("text/plain", "casino poker");
    // The body would block under status 200, so the pass comes from the status alone.
    not_found->status_code = 404;
    EXPECT_EQ(br::number(check.process_response(false, get("h"), not_found, record).verdict), 2);
    // Works on a copy, so the fixture's rule stays enabled. The body is handed over as partial,
    // which is why not blocking shows as 3 here and not as 2.
    auto off = rule;
    off.fulltext_detection_enable = false; // nothing to scan with
    EXPECT_EQ(br::number(br::adult(off, 0, services)
                             .process_response(true, get("h"), response("text/plain", "casino poker"), record)
                             .verdict),
              3);
}

TEST_F(adult_case, bodies_in_other_charsets)
{
    const br::adult check(rule, 0, services);
    // "casino poker" in UTF-16LE: found only after conversion.
    std::string utf16;
    // Each letter is followed by a zero byte, giving 24 bytes in all. No phrase appears as an
    // unbroken run in the raw bytes.
    for (char c : std::string("CASINO POKER")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    br::object_info record;
    EXPECT_EQ(
        br::number(
            check.process_response(false, get("h"), response("text/plain; charset=UTF-16LE", utf16), record)
                .verdict),
        1);
    std::string out;
    // Three windows-1251 bytes become three Cyrillic letters of two bytes each, so six bytes are
    // expected in UTF-8.
    check.encode_body("text/plain", "windows-1251", std::make_shared<std::string>("\xcf\xf0\xe8"), out);
    EXPECT_EQ(out, "\xd0\x9f\xd1\x80\xd0\xb8"); // Cyrillic "Pri" in UTF-8
    // Cleared so that the next expectation cannot be met or spoiled by text left from the call
    // before.
    out.clear();
    check.encode_body("text/plain", "", nullptr, out);
    EXPECT_EQ(out, "");
    // A charset no converter knows: the failure reaches the processor.
    EXPECT_THROW(
        check.process_response(false, get("h"), response("text/plain; charset=x-no-such", "casino"), record),
        std::runtime_error);
}

// The header value is used only when the whole of it parses to a number other than zero. Otherwise
// the size of the body, 5 bytes here, is the answer. "12x" fails on its last character, and twenty
// nines exceed 2^64 - 1, so both give 5. A sign is accepted, and "-1" wraps round to 2^64 - 1.
TEST_F(adult_case, approximate_length)
{
    const struct {
        const char* length;
        std::uint64_t expected;
    } rows[] = {
        {"", 5},
        {"abc", 5},
        {"12", 12},
        {"+12", 12},
        {"-1", 18446744073709551615ull},
        {"0", 5},
        {"12x", 5},
        {"99999999999999999999", 5},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(br::get_approximate_length(response("text/plain", "12345", "", row.length)), row.expected)
            << row.length;
    }
    // Without a response there is no body to fall back on, so the length is 0.
    EXPECT_EQ(br::get_approximate_length(nullptr), 0u);
}

TEST_F(adult_case, requests_trusted_heuristics_and_iwf)
{
    rule.enable_heuristics = true;
    // "casino" alone weighs 20, so a single hit in the host already reaches the maximum.
    rule.heuristics_maximum_weight = 20;
    rule.heuristics_list = dir.write("heuristics.conf", "<casino><20>\n");
    const br::adult check(rule, 0x4, services);
    const struct {
        const char* name;
        // The trusted mask is 0x30 and the blocked one 0x4. 0x14 has a bit in each, so the request
        // loses its trust and the heuristics run. 0x40 is in neither, and 0 has no bit that could
        // earn trust.
        std::uint64_t categories;
        const char* host;
        const char* target;
        std::int32_t verdict;
        br::module_type module;
        bool trusted;
    } rows[] = {
        {"heuristics", 0x40, "casino.test", "/", 1, br::module_type::heuristics, false},
        {"trusted: no heuristics", 0x10, "casino.test", "/", 0, br::module_type::none, true},
        {"trusted and on the IWF list", 0x10, "bad.test", "/img", 1, br::module_type::iwf, true},
        {"trusted but also blocked", 0x14, "casino.test", "/", 1, br::module_type::heuristics, false},
        {"mask 0 is never trusted", 0, "plain.test", "/", 0, br::module_type::none, false},
    };
    for (const auto& row : rows) {
        br::object_info record;
        record.categories = row.categories;
        // Starts as the opposite of what is expected, so the row passes only if should_block
        // itself writes the flag.
        record.trusted = !row.trusted;
        const auto result = check.should_block(get(row.host, row.target), record);
        EXPECT_EQ(br::number(result.verdict), row.verdict) << row.name;
        EXPECT_EQ(record.scan_info.module, row.module) << row.name;
        EXPECT_EQ(record.trusted, row.trusted) << row.name;
    }
    // The IWF block page names the URL without its scheme.
    br::object_info record;
    const auto result = check.should_block(get("bad.test", "/img"), record);
    EXPECT_EQ(iwf->asked, "bad.test/img");
    EXPECT_NE(page_text(result).find("iwf|bad.test/img|"), std::string::npos) << page_text(result);
    EXPECT_EQ(record.scan_info.result_details, std::string(64, 'A'));
    // Without the adult bit nothing is looked at.
    iwf->calls = 0;
    br::object_info no_adult;
    no_adult.scan_flags = 62;
    EXPECT_EQ(br::number(check.should_block(get("bad.test", "/img"), no_adult).verdict), 0);
    // A verdict of 0 alone could also mean a lookup whose result was ignored. The counter shows
    // that the list was not asked at all.
    EXPECT_EQ(iwf->calls, 0);
}

} // namespace
