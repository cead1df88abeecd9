/*
 * Checks how a policy's ad, privacy and comment-hiding switches, together with the scan flags,
 * decide whether a request found on a filter list is blocked, and in what form. A scanner loaded
 * from fixture lists is shared by the rows of a test, while each row builds a policy and a check
 * around it. should_block returns the response and fills the object info with the module and the
 * matching filter. The last test looks at the step before matching, where a request is turned into
 * the scanner's message.
 */
#include "adblock/http_message.h"
#include "adblock/scanner.h"
#include "check_fixture.h"
#include "request/subs_url.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

// The adjacent literals join before the string is built; the trailing slash lets file names be
// appended directly.
const std::string lists = HV_FIXTURES_DIR "/adblock/";

// Loads all three kinds of list whatever the policy wants; the check picks among them later. The
// working folder sits inside the test's temporary directory, so that directory must outlive the
// scanner's use of it.
std::shared_ptr<zradb::url_scanner> scanner(const temp_dir& dir)
{
    zradb::config c;
    c.temp_folder = (dir.path() / "lists").string();
    std::filesystem::create_directories(c.temp_folder);
    c.adblock_files = {lists + "ads.txt"};
    c.privacy_files = {lists + "privacy.txt"};
    c.yt_comments_file = lists + "yt_comments.txt";
    return zradb::scanner_factory::get_url_scanner(c);
}

TEST(subs_url, list_kinds_modules_and_scan_flags)
{
    temp_dir dir;
    const auto responder = make_responder(dir);
    const auto lists_scanner = scanner(dir);
    // Bit 8 gates the ad lists and bit 16 the privacy lists. pixel.example.test is on both: with
    // 63 the ad list wins, with 63 & ~8 = 55 the privacy list reports it, and with 55 & ~16 = 39
    // it passes.
    const struct {
        const char* host;
        bool block_ads, protect_privacy, hide_comments;
        std::uint64_t flags;
        br::module_type module; // none: passes
        const char* filter;
    } rows[] = {
        {"ads.example.test", true, false, false, 63, br::module_type::adblock, "||ads.example.test^"},
        {"ads.example.test", false, true, false, 63, br::module_type::none, ""},
        {"ads.example.test", true, false, false, 63 & ~8, br::module_type::none, ""},
        {"pixel.example.test", true, true, false, 63, br::module_type::adblock, "||pixel.example.test^"},
        {"pixel.example.test", true, true, false, 63 & ~8, br::module_type::privacy, "||pixel.example.test^"},
        {"pixel.example.test", true, true, false, 63 & ~8 & ~16, br::module_type::none, ""},
        // the annoyance lists ignore the scan flags and are recorded as apps
        {"comments.video.test", false, false, true, 0, br::module_type::apps, "||comments.video.test^"},
        {"comments.video.test", true, true, false, 63, br::module_type::none, ""},
        {"clean.example.test", true, true, true, 63, br::module_type::none, ""},
    };
    for (const auto& row : rows) {
        br::policy p;
        p.block_ads = row.block_ads;
        p.protect_privacy = row.protect_privacy;
        p.hide_yt_comments = row.hide_comments;
        const br::subs_url check(p, responder, lists_scanner);
        br::object_info info;
        info.scan_flags = row.flags;
        const auto result = check.should_block(get(row.host, "/x.html", {{"Accept", "text/html"}}), info);
        SCOPED_TRACE(std::string(row.host) + " flags " + std::to_string(row.flags));
        // A pass must also leave the info untouched, so that no module is recorded for a request
        // that was let through.
        if (row.module == br::module_type::none) {
            EXPECT_EQ(br::number(result.verdict), 0);
            EXPECT_EQ(info.scan_info.module, br::module_type::none);
            continue;
        }
        // Stops the test here on a wrong verdict, because the response is dereferenced next.
        ASSERT_EQ(br::number(result.verdict), 1);
        EXPECT_EQ(result.response->status_code, 403u);
        EXPECT_EQ(info.scan_info.module, row.module);
        EXPECT_FALSE(info.scan_info.result_text.empty());
        EXPECT_EQ(info.scan_info.result_details, row.filter);
        // Cuts the page text at its second "|", which leaves the module and the URL and ignores
        // the message after them.
        EXPECT_EQ(page_text(result).substr(0, page_text(result).find('|', page_text(result).find('|') + 1)),
                  std::string(br::module_type_name(row.module)) + "|http://" + row.host + "/x.html");
    }
}

TEST(subs_url, replacement_image_or_block_page)
{
    temp_dir dir;
    const auto responder = make_responder(dir);
    const auto lists_scanner = scanner(dir);
    const std::string chrome = "Mozilla/5.0 Chrome/120.0 Safari/537.36";
    const struct {
        bool replace;
        bool heuristics;
        const char* target;
        const char* accept;
        std::uint32_t status;
    } rows[] = {
        {true, false, "/a.png", "image/avif,image/webp,*/*", 200},
        {false, true, "/a.png", "image/webp", 403},
        {true, true, "/a.png?x=1", "*/*", 200},
        {true, false, "/a.png?x=1", "*/*", 403},
        {true, true, "/a.JS?x=1", "*/*", 403},
        {true, true, "/a.png", "text/html", 403},
    };
    for (const auto& row : rows) {
        // The ad switch and the scan flags are left alone, so these rows rely on defaults that
        // keep the ad lists active.
        br::policy p;
        p.replace_with_image = row.replace;
        p.apply_replace_heuristics = row.heuristics;
        const br::subs_url check(p, responder, lists_scanner);
        br::object_info info;
        const auto result = check.should_block(
            get("ads.example.test", row.target, {{"Accept", row.accept}, {"User-Agent", chrome}}), info);
        // A replaced image still counts as a block, recorded under the ad module.
        ASSERT_EQ(br::number(result.verdict), 1);
        EXPECT_EQ(result.response->status_code, row.status) << row.target << " " << row.accept;
        EXPECT_EQ(info.scan_info.module, br::module_type::adblock);
    }
}

TEST(subs_url, message_fields)
{
    const struct {
        const char* referer;
        const char* requested_with;
        const char* message_referer;
        bool xhr;
    } rows[] = {
        {"site.test/page", "xmlhttprequest", "http://site.test/page", true},
        {"HTTPS://site.test/", "XMLHttpRequest", "HTTPS://site.test/", true},
        {"", "XMLHttpRequest2", "", false},
        {"ftp://f.test/", "", "ftp://f.test/", false},
    };
    for (const auto& row : rows) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "*/*"}};
        // An empty column means the header is absent, not present with an empty value.
        if (*row.referer)
            headers.emplace_back("Referer", row.referer);
        if (*row.requested_with)
            headers.emplace_back("X-Requested-With", row.requested_with);
        const auto message = br::subs_url::make_message(*get("Ads.Example.Test:81", "/p", headers));
        // The port is dropped from both URL and host, while the host keeps its letter case.
        EXPECT_EQ(message.url, "http://Ads.Example.Test/p");
        EXPECT_EQ(message.host, "Ads.Example.Test");
        EXPECT_EQ(message.referer, row.message_referer);
        EXPECT_EQ(message.accept, "*/*");
        EXPECT_EQ(message.xml_http_request, row.xhr) << row.requested_with;
        EXPECT_TRUE(message.content_type.empty());
        EXPECT_FALSE(message.subdocument_allowed);
    }
}

} // namespace
