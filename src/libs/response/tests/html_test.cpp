/*
 * Runs whole pages through the HTML check, which hides listed elements, weighs phrases and asks a
 * text model for categories. A page goes in as bytes with a content type and is either rewritten
 * in place (0), blocked (1), passed unchanged (2) or, on a preview, held for the full body (3).
 * The fixture's run helper builds a new check from the current policy and services, so a test
 * changes these first and then calls it. The response stays in a fixture member, where tests read
 * the rewritten body and headers.
 */
#include "checks/classifier.h"
#include "classifiers/text_classifier.h"
#include "response/html.h"
#include "response_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace response_test;

// Answers a fixed map and counts its calls.
struct fake_text_classifier final : text_classifier::iclassifier {
    std::map<std::string, text_classifier::result> answer;
    int calls = 0;
    // Shows what text the check extracted from the page, which the verdict alone would not tell.
    std::string last_text;
    std::map<std::string, text_classifier::result> classify(const std::string& text) override
    {
        ++calls;
        last_text = text;
        return answer;
    }
};

struct html_case : ::testing::Test {
    temp_dir dir;
    br::services_ex services;
    br::policy policy;
    std::shared_ptr<fake_tag_scanner> lists = std::make_shared<fake_tag_scanner>();
    std::shared_ptr<fake_text_classifier> text_model = std::make_shared<fake_text_classifier>();

    html_case()
    {
        services.responder = make_responder(dir);
        services.codecs = codecs();
        services.phrases = make_phrases(dir);
        services.tag_scanner = lists;
        lists->words = {"adbox"};
        policy.rule_adult.fulltext_detection_enable = true;
        policy.rule_adult.fulltext_detection_maximum_weight = 35;
        // The size test announces 4097 bytes, one more than this.
        policy.rule_adult.fulltext_detection_maximum_size = 4096;
        policy.rule_adult.trust_allowed_categories = true;
        policy.rule_adult.trusted_categories = 0x10;
        // The same mask is handed to the dynamic classifier below.
        policy.rule_categories.blocked = 0x800000; // gambling
    }

    // Call it before run. The rule is filled in before the classifier is built from it, and a
    // check made earlier would have been given services without the classifier.
    void enable_dynamic(std::int32_t classify_type = 1)
    {
        policy.rule_dynamic.enabled = true;
        policy.rule_dynamic.classify_type = classify_type;
        services.classifier = std::make_shared<br::classifier>(policy.rule_dynamic, text_model, 0x800000);
    }

    // The host and path are fixed and reappear in the expected hosts and block pages. The record
    // belongs to the caller, who sets scan flags and categories before the call and reads the
    // reason after it.
    br::response_result run(const std::string& page, br::object_info& record, bool partial = false,
                            const std::string& type = "text/html; charset=utf-8")
    {
        const br::html check(policy, services);
        last = make_response(200, {{"Content-Type", type}}, page.c_str());
        // Replaces the body made from the C string, which ends at the first NUL; the unparseable
        // pages below need their bytes after it.
        last->body = std::make_shared<std::string>(page);
        return check.process_response(partial, get("www.news.test", "/story"), last, record);
    }

    // The response of the latest run; the next run replaces it.
    std::shared_ptr<http::response> last;
};

// The media type is matched without regard to case, and text/html is also found behind another
// type in a list. The phrase and hiding work needs the whole page, so the preview answers 3.
TEST_F(html_case, which_pages_are_looked_at)
{
    const std::string page = "<div class=adbox>x</div>";
    const struct {
        const char* name;
        std::string type;
        bool partial;
        std::int32_t verdict;
    } rows[] = {
        {"capitals", "TEXT/HTML", false, 0},
        {"xhtml listed first", "application/xhtml+xml, text/html", false, 0},
        {"plain text", "text/plain", false, 2},
        {"partial step", "text/html", true, 3},
    };
    for (const auto& row : rows) {
        br::object_info record;
        EXPECT_EQ(br::number(run(page, record, row.partial, row.type).verdict), row.verdict) << row.name;
    }
    // A page over the size limit is not even hidden: the adult check reads it raw.
    br::object_info record;
    const br::html check(policy, services);
    // The announced length decides, as the body itself is only a few bytes long. Such a page gets
    // 2 on the preview as well, since waiting for the rest would bring nothing.
    auto big = make_response(200, {{"Content-Type", "text/html"}, {"Content-Length", "4097"}}, page.c_str());
    EXPECT_EQ(br::number(check.process_response(false, get("h"), big, record).verdict), 2);
    EXPECT_EQ(br::number(check.process_response(true, get("h"), big, record).verdict), 2);
    // A 404 page is not held for its full body either.
    auto not_found = make_response(404, {{"Content-Type", "text/html"}}, page.c_str());
    EXPECT_EQ(br::number(check.process_response(true, get("h"), not_found, record).verdict), 2);
}

TEST_F(html_case, hidden_elements_rewrite_the_page)
{
    br::object_info record;
    const auto result = run("<p>casino</p><div class=adbox>x</div>", record);
    EXPECT_EQ(br::number(result.verdict), 0);
    // A rewrite returns no response of its own, unlike a block; the changed page is in the
    // response that was passed in.
    EXPECT_FALSE(result.response);
    // The rewritten tag comes out with its attribute quoted and the style added, while the element
    // and its text stay in the page.
    EXPECT_NE(last->body->find("<div class=\"adbox\" style=\"display:none;\">x</div>"), std::string::npos);
    EXPECT_NE(last->body->find("<!--\r\n\r\nThis HTML was scanned by Halvetra"), std::string::npos);
    std::string type;
    last->headers.get_header("Content-Type", type);
    EXPECT_EQ(type, "text/html; charset=utf-8");
    ASSERT_EQ(lists->hosts.size(), 1u);
    EXPECT_EQ(lists->hosts[0], "www.news.test");
    EXPECT_EQ(lists->last_enabled.to_ulong(), 0b00001ul); // ad-block only: privacy is off by default
}

// A list is used only if its policy switch and its scan flag are both on: flag 8 goes with ads and
// flag 16 with privacy. With both switches on and flag 8 taken out of 63, just the privacy bit
// 0b00010 is left. If no bit is left, the page passes without the lists being asked.
TEST_F(html_case, the_policys_list_switches_and_the_scan_flags_both_decide_hiding)
{
    policy.rule_adult.fulltext_detection_enable = false; // no text scan: hiding alone parses the page
    const struct {
        const char* name;
        bool block_ads;
        bool protect_privacy;
        std::uint64_t scan_flags;
        unsigned long enabled; // 0: the lists are not asked
        std::int32_t verdict;
    } rows[] = {
        {"both on", true, true, 63, 0b00011, 0},
        {"ads off", false, true, 63, 0b00010, 0},
        {"privacy off", true, false, 63, 0b00001, 0},
        {"both off", false, false, 63, 0, 2},
        {"ad-block flag excluded", true, true, 63 & ~8u, 0b00010, 0},
        {"privacy flag excluded, ads off", false, true, 63 & ~16u, 0, 2},
    };
    for (const auto& row : rows) {
        policy.block_ads = row.block_ads;
        policy.protect_privacy = row.protect_privacy;
        // The fake keeps what it saw last, so a row in which the lists are not asked would
        // otherwise show the bits of the row before.
        lists->offered.clear();
        lists->last_enabled.reset();
        br::object_info record;
        record.scan_flags = row.scan_flags;
        const std::string page = "<div class=adbox>x</div>";
        EXPECT_EQ(br::number(run(page, record).verdict), row.verdict) << row.name;
        EXPECT_EQ(lists->last_enabled.to_ulong(), row.enabled) << row.name;
        EXPECT_EQ(lists->offered.empty(), row.enabled == 0) << row.name;
        if (row.verdict == 2) {
            // A page that passes must keep its bytes; even a harmless reformatting would count as
            // a change.
            EXPECT_EQ(*last->body, page) << row.name;
        }
    }
}

// A 206 body is a slice of a larger file, here the 35 bytes 0 to 34 of 900. Adding a style would
// change its length, and it would no longer fit the range its header names.
TEST_F(html_case, partial_content_is_never_rewritten)
{
    for (const std::uint32_t status : {200u, 206u}) {
        br::object_info record;
        const br::html check(policy, services);
        const std::string page = "<p>news</p><div class=adbox>x</div>";
        last = make_response(status, {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-34/900"}},
                             page.c_str());
        last->body = std::make_shared<std::string>(page);
        const auto result = check.process_response(false, get("www.news.test", "/story"), last, record);
        // Both responses carry the same Content-Range header, so it is the status alone that stops
        // the rewrite.
        EXPECT_EQ(br::number(result.verdict), status == 206 ? 2 : 0) << status;
        if (status == 206) {
            EXPECT_EQ(*last->body, page);
            std::string type;
            last->headers.get_header("Content-Type", type);
            // The header is left alone too; a rewritten page would have a charset added here.
            EXPECT_EQ(type, "text/html");
        }
    }
    // Its text is still checked: a page that would be blocked is blocked whole.
    br::object_info record;
    const br::html check(policy, services);
    last = make_response(206, {{"Content-Type", "text/html"}}, "");
    last->body = std::make_shared<std::string>("<p>casino poker</p><div class=adbox>x</div>");
    const auto result = check.process_response(false, get("www.news.test", "/story"), last, record);
    EXPECT_EQ(br::number(result.verdict), 1);
    EXPECT_EQ(record.scan_info.module, br::module_type::phrases);
}

// The page is decoded for the rewrite and must be encoded back. In UTF-8 the accented letter would
// take two bytes, and the first 11 bytes would no longer match.
TEST_F(html_case, rewritten_page_keeps_its_charset)
{
    br::object_info record;
    const std::string page = "<p>caf\xe9</p><div class=adbox>x</div>";
    EXPECT_EQ(br::number(run(page, record, false, "text/html; charset=ISO-8859-1").verdict), 0);
    std::string type;
    last->headers.get_header("Content-Type", type);
    // The test asks for some charset other than UTF-8 and leaves its exact name open.
    EXPECT_EQ(type.rfind("text/html; charset=", 0), 0u) << type;
    EXPECT_NE(type, "text/html; charset=utf-8");
    EXPECT_EQ(last->body->substr(0, 11), "<p>caf\xe9</p>"); // still one Latin-1 byte
}

TEST_F(html_case, pages_come_back_in_the_bytes_they_had)
{
    const std::string page = "<p>caf\xe9</p><div class=adbox>x</div>";
    // Naming no charset, the page is read as windows-1252 and says so.
    br::object_info record;
    EXPECT_EQ(br::number(run(page, record, false, "text/html").verdict), 0);
    EXPECT_EQ(last->body->substr(0, 11), "<p>caf\xe9</p>");
    std::string type;
    last->headers.get_header("Content-Type", type);
    EXPECT_EQ(type, "text/html; charset=windows-1252");
    // Declaring UTF-8 it cannot be read cleanly, so it passes as it was.
    br::object_info declared;
    // In UTF-8 the byte E9 opens a three-byte character, but a "<" follows it. The page passes
    // although it holds an element that would be hidden.
    EXPECT_EQ(br::number(run(page, declared, false, "text/html; charset=utf-8").verdict), 2);
    EXPECT_EQ(*last->body, page);
}

// The word in the title and the one in the title attribute both count and weigh 35 together. A
// maximum of 35 therefore blocks, while at 36 the page is only rewritten.
TEST_F(html_case, phrases_block_and_win_over_the_rewrite)
{
    for (const auto& [maximum, verdict] : {std::pair{35, 1}, std::pair{36, 0}}) {
        policy.rule_adult.fulltext_detection_maximum_weight = maximum;
        for (const bool debug : {false, true}) {
            policy.response_options.show_debug = debug;
            br::object_info record;
            const auto result =
                run("<title>Casino</title><p title=Poker>x</p><div class=adbox>y</div>", record);
            EXPECT_EQ(br::number(result.verdict), verdict) << maximum;
            if (verdict == 1) {
                EXPECT_EQ(record.scan_info.module, br::module_type::phrases);
                EXPECT_EQ(record.scan_info.result_text, "35");
                EXPECT_EQ(record.scan_info.result_details, "casino,poker,");
                // The text is kept for debugging only when the policy asks for it. It holds title,
                // attribute and element text in page order, each piece followed by a space.
                EXPECT_EQ(record.scan_info.debug_text, debug ? "casino poker x y " : "");
                EXPECT_NE(page_text(result).find("phrases|http://www.news.test/story|"), std::string::npos);
                EXPECT_EQ(last->body->find("display:none"), std::string::npos); // the rewrite is dropped
            }
        }
    }
}

TEST_F(html_case, the_scanned_text_is_lowered_utf8_whatever_the_page_encoding)
{
    policy.rule_adult.fulltext_detection_maximum_weight = 35;
    // The debug text is the test's view of what was scanned, and it is read here from pages that
    // are blocked.
    policy.response_options.show_debug = true;
    // Only ASCII letters are lowered; the rest is the page's text in UTF-8.
    struct row {
        std::string page, type, text;
    };
    // The three single bytes of the windows-1251 page become the same three two-byte characters as
    // in the UTF-8 page, and the first of them stays a capital. The four-byte character in the
    // first row must come through whole.
    for (const auto& r : {
             row{"<p>Casino POKER \xD0\x9F\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80</p>", "text/html; charset=utf-8",
                 "casino poker \xD0\x9F\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80 "},
             row{"<p>Casino POKER \xCF\xF0\xE8</p>", "text/html; charset=windows-1251",
                 "casino poker \xD0\x9F\xD1\x80\xD0\xB8 "},
         }) {
        br::object_info record;
        EXPECT_EQ(br::number(run(r.page, record, false, r.type).verdict), 1) << r.type;
        EXPECT_EQ(record.scan_info.debug_text, r.text) << r.type;
    }
}

TEST_F(html_case, scan_flags_and_trust)
{
    // Trusted page, all flags: no text is collected, the ads are still hidden.
    {
        br::object_info record;
        // Category 0x10 is in the trusted mask, so the phrases, enough for a block elsewhere, are
        // not weighed.
        record.categories = 0x10;
        EXPECT_EQ(br::number(run("<p>casino poker jackpot</p><div class=adbox>x</div>", record).verdict), 0);
    }
    // Adult only, phrases off, nothing else: the page is not parsed.
    {
        policy.rule_adult.fulltext_detection_enable = false;
        lists->offered.clear();
        br::object_info record;
        // Flag 1 alone leaves out 8 and 16, so neither the ad nor the privacy list gives a reason
        // to parse.
        record.scan_flags = 1;
        EXPECT_EQ(br::number(run("<div class=adbox>x</div>", record).verdict), 2);
        EXPECT_TRUE(lists->offered.empty());
        // A video-site switch alone is reason enough to parse.
        policy.hide_yt_other = true;
        EXPECT_EQ(br::number(run("<div class=adbox>x</div>", record).verdict), 0);
        // The record still carries flag 1 alone, so this bit does not depend on the flags for ads
        // and privacy, whose own bits stay off.
        EXPECT_EQ(lists->last_enabled.to_ulong(), 0b10000ul);
    }
}

TEST_F(html_case, dynamic_categorisation)
{
    // With the phrase check off, any block in this test comes from the text model.
    policy.rule_adult.fulltext_detection_enable = false;
    enable_dynamic();
    text_model->answer = {{"games", {"+play,", 0.9}}};
    {
        br::object_info record;
        EXPECT_EQ(br::number(run("<p>Play</p>", record).verdict), 2); // found, but games are not blocked
        EXPECT_EQ(text_model->calls, 1);
        // The model gets lowered text with a space after each piece, not the markup.
        EXPECT_EQ(text_model->last_text, "play ");
    }
    // One blocked category is enough for a block, but the record lists both that were found.
    text_model->answer = {{"gambling", {"+casino,", 0.876}}, {"games", {"+play,", 0.9}}};
    {
        br::object_info record;
        const auto result = run("<p>Casino play</p>", record);
        EXPECT_EQ(br::number(result.verdict), 1);
        EXPECT_EQ(record.scan_info.module, br::module_type::dynamic_categories);
        EXPECT_EQ(record.scan_info.result_text, "gambling:games");
        // Each entry is name, percentage and words, with ";" between entries. The percentage is
        // cut, not rounded: 0.876 becomes 87.
        EXPECT_EQ(record.scan_info.result_details, "gambling:87:+casino,;games:90:+play,");
    }
    // classify_type 1 skips pages that already have a trusted category.
    {
        // Clears the calls made above, so the zero below speaks for this page alone.
        text_model->calls = 0;
        br::object_info record;
        record.categories = 0x10;
        EXPECT_EQ(br::number(run("<p>Casino</p>", record).verdict), 2);
        EXPECT_EQ(text_model->calls, 0);
    }
}

TEST_F(html_case, unparseable_pages_are_scanned_raw)
{
    // The length is given because the literal holds a NUL, which makes the page unparseable and
    // would end a plain C string.
    const std::string nul_page = std::string("<p>casino poker</p>\0<div class=adbox>x</div>", 45);
    {
        br::object_info record;
        // The phrases are found in the raw bytes, so a NUL does not keep a page from being
        // blocked.
        const auto result = run(nul_page, record);
        EXPECT_EQ(br::number(result.verdict), 1);
        EXPECT_EQ(record.scan_info.module, br::module_type::phrases);
    }
    {
        br::object_info record;
        // The 37 bytes are 12 for the paragraph, one NUL and 24 for the element that would be
        // hidden in a page that can be parsed.
        const std::string clean = std::string("<p>hello</p>\0<div class=adbox>x</div>", 37);
        EXPECT_EQ(br::number(run(clean, record).verdict), 2); // passes, unhidden
        EXPECT_EQ(*last->body, clean);
    }
    {
        // A charset without a converter: the bytes are scanned as they are.
        br::object_info record;
        EXPECT_EQ(br::number(
                      run("<p>casino poker</p>", record, false, "text/html; charset=x-user-defined").verdict),
                  1);
    }
    {
        // Without text checks such a page simply passes.
        br::object_info record;
        // Flag 8 asks for ad hiding only. That needs a parsed page, so although the text holds
        // both phrases, nothing is left to do.
        record.scan_flags = 8;
        EXPECT_EQ(br::number(run(nul_page, record).verdict), 2);
    }
}

TEST_F(html_case, empty_page_text_is_not_encoded)
{
    br::object_info record;
    // The element has no text, so nothing can be scanned, yet it is still hidden and the page
    // rewritten.
    EXPECT_EQ(br::number(run("<div class=adbox></div>", record).verdict), 0);
    // Here there is neither text to scan nor an element to hide, so the page passes as it is.
    EXPECT_EQ(br::number(run("<br>", record).verdict), 2);
}

} // namespace
