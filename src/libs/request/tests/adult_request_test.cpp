/*
 * Runs the request side of the adult check over a table of requests, with one rule and one set of
 * services shared by the rows. The phrase file, the IWF list and the trusted categories are set up
 * first. Each row then supplies the request, its categories, its scan flags and whether the rule
 * counts as loaded. The outcome is read from the returned verdict and page and from the
 * object_info that the check fills in.
 */
#include "checks/adult.h"
#include "engines/category_mapper.h"
#include "lists/hashed_list.h"
#include "lists_writer.h"
#include "pipeline_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

std::uint64_t bit(const char* name)
{
    return categories::mapper().map_subscription(name);
}

TEST(adult_request_check, heuristics_trust_and_iwf)
{
    temp_dir dir;
    const std::string list = (dir.path() / "iwf.dat").string();
    lists_fixture::write_file(list, lists_fixture::build(lists_fixture::from_urls({"abuse.example/img"})));
    auto services = make_services(dir);
    services.iwf_list =
        blacklist::matcher_factory::get_matcher(blacklist::loader_factory::get_loader({list}));

    br::rule_adult rule;
    rule.enable_heuristics = true;
    rule.heuristics_maximum_weight = 40;
    rule.heuristics_list = dir.write("heuristics.conf", "<casino><20>\n<poker><25>\n");
    rule.loaded = true;
    rule.trust_allowed_categories = true;
    // "games" is both trusted here and blocked below, which lets one row show that a blocked
    // category cancels the trust.
    rule.trusted_categories = bit("news_media") | bit("games");
    const std::uint64_t blocked = bit("games");

    const struct {
        const char* name;
        std::shared_ptr<http::request> request;
        std::uint64_t categories;
        // 63 sets the six lowest bits. 63 & ~1 is 62, which clears bit 0 and so takes the request
        // out of the adult group.
        std::uint64_t flags;
        bool loaded;
        br::module_type module; // none: passes
        bool trusted;
        const char* uri;
    } rows[] = {
        {"heuristics", get("casino.example", "/poker"), 0, 63, true, br::module_type::heuristics, false,
         "http://casino.example/poker"},
        {"trusted skips heuristics", get("casino.example", "/poker"), bit("news_media"), 63, true,
         br::module_type::none, true, ""},
        {"a blocked category is never trusted", get("casino.example", "/poker"), bit("games"), 63, true,
         br::module_type::heuristics, false, "http://casino.example/poker"},
        {"an untrusted category among trusted", get("casino.example", "/poker"),
         bit("news_media") | bit("dating"), 63, true, br::module_type::heuristics, false,
         "http://casino.example/poker"},
        {"IWF on a trusted request, URI without scheme", get("abuse.example", "/img/1.jpg"),
         bit("news_media"), 63, true, br::module_type::iwf, true, "abuse.example/img/1.jpg"},
        {"IWF list not loaded", get("abuse.example", "/img/1.jpg"), 0, 63, false, br::module_type::none,
         false, ""},
        {"adult group excluded", get("casino.example", "/poker"), 0, 63 & ~1, true, br::module_type::none,
         false, ""},
    };
    for (const auto& row : rows) {
        // Must be set before the check is built from the rule, so a new check is made for each
        // row.
        rule.loaded = row.loaded;
        const br::adult check(rule, blocked, services);
        br::object_info info;
        info.categories = row.categories;
        info.scan_flags = row.flags;
        const auto result = check.should_block(row.request, info);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(info.trusted, row.trusted);
        EXPECT_EQ(info.scan_info.module, row.module);
        if (row.module == br::module_type::none) {
            EXPECT_EQ(br::number(result.verdict), 0);
            continue;
        }
        EXPECT_EQ(br::number(result.verdict), 1);
        ASSERT_NE(result.response, nullptr);
        // rfind with position 0 looks only at the start of the page, so 0 means that the page
        // begins with "module|uri|".
        EXPECT_EQ(
            page_text(result).rfind(std::string(br::module_type_name(row.module)) + "|" + row.uri + "|", 0),
            0u)
            << page_text(result);
        if (row.module == br::module_type::heuristics) {
            // One hit each would give 20 + 25 = 45. The expected 65 has another 20 in it, so
            // "casino" is counted twice.
            EXPECT_EQ(info.scan_info.result_text, "65"); // repeated phrases count again
        } else {
            EXPECT_EQ(info.scan_info.result_text, "");
            EXPECT_EQ(info.scan_info.result_details.size(), 64u);
        }
    }
}

} // namespace
