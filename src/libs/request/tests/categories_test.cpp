/*
 * Checks br::categories::should_block along its two routes: the category mask already stored in
 * the object_info, and a matcher over a hashed URL list. Rows set up rules and a request, then
 * read back the verdict, the scan_info written to the record and the block page rendered by the
 * fixture's responder. The temp_dir holds the templates and the list file, so it is created before
 * the checks that depend on them.
 */
#include "check_fixture.h"
#include "engines/category_mapper.h"
#include "lists/hashed_list.h"
#include "lists_writer.h"
#include "request/categories.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

// Asks the mapper for the mask of a category name, so the tables do not depend on bit positions.
std::uint64_t bit(const char* name)
{
    return categories::mapper().map_subscription(name);
}

TEST(categories_check, blocks_by_category_mask)
{
    temp_dir dir;
    br::rule_categories rules;
    rules.blocked = bit("gambling") | bit("nudity_pornography");
    const struct {
        const char* host;
        // One bit shared with rules.blocked is enough: gambling|games blocks, games alone passes.
        // The details then name the whole mask, "gambling:games", not just the blocked part.
        std::uint64_t mask;
        bool noncategorized;
        // 63 sets the six lowest bits; 63 & ~2 is 61, which drops only the categories group and
        // lets even a gambling mask pass.
        std::uint64_t flags;
        bool blocked;
        const char* details;
    } rows[] = {
        {"casino.example", bit("gambling") | bit("games"), false, 63, true, "gambling:games"},
        {"casino.example", bit("games"), false, 63, false, ""},
        {"casino.example", bit("gambling"), false, 63 & ~2, false, ""}, // categories group excluded
        {"new.example", 0, true, 63, true, "block_non_categorized"},
        {"new.example", 0, false, 63, false, ""},
        {"", bit("gambling"), true, 63, false, ""}, // no host: never blocked by category
    };
    for (const auto& row : rows) {
        rules.block_noncategorized_domains = row.noncategorized;
        // Built per row, after the row's switch has been written into the rules. The null argument
        // is the URL list matcher, which these rows do without.
        const br::categories check(rules, make_responder(dir), nullptr);
        br::object_info info;
        info.incident_id = 9;
        info.user_name = "ann";
        info.categories = row.mask;
        info.scan_flags = row.flags;
        // An empty host has to mean no Host header at all; get() would add one with an empty
        // value.
        auto request = *row.host ? get(row.host, "/p?q=1") : make_request("GET", "/p?q=1");
        const auto result = check.should_block(request, info);
        EXPECT_EQ(br::number(result.verdict), row.blocked ? 1 : 0) << row.host << " " << row.mask;
        if (!row.blocked) {
            // A pass must leave no response and no module in the record.
            EXPECT_EQ(result.response, nullptr);
            EXPECT_EQ(info.scan_info.module, br::module_type::none);
            continue;
        }
        // Stops the test here on a null response, since the next lines dereference it.
        ASSERT_NE(result.response, nullptr);
        EXPECT_EQ(result.response->status_code, 403u);
        EXPECT_EQ(info.scan_info.module, br::module_type::categories);
        EXPECT_EQ(info.scan_info.result_text, row.host);
        EXPECT_EQ(info.scan_info.result_details, row.details);
        std::string categories;
        ::categories::mapper().serialize(row.mask, categories);
        // Fields follow the template of make_responder: module, URI, result, categories, user. The
        // result field is text and details joined by a blank, here "casino.example
        // gambling:games".
        EXPECT_EQ(page_text(result), std::string("categories|http://") + row.host + "/p?q=1|" + row.host +
                                         " " + row.details + "|" + categories + "|ann");
        std::string iid;
        result.response->headers.get_header("X-Halvetra-IID", iid);
        EXPECT_EQ(iid, "9");
    }
}

// List entries carry no scheme, and the lookup ignores the one in the request, whether http, https
// or HTTP. The entry bad.example/page also covers the longer /page/x?y below it.
TEST(categories_check, ctiru_list_without_scheme)
{
    temp_dir dir;
    const std::string list = (dir.path() / "ctiru.dat").string();
    lists_fixture::write_file(
        list, lists_fixture::build(lists_fixture::from_urls({"bad.example/page", "evil.example/"})));
    // The loader reads the list by path, so the file must be written first.
    const std::shared_ptr<const blacklist::imatcher> ctiru =
        blacklist::matcher_factory::get_matcher(blacklist::loader_factory::get_loader({list}));
    br::rule_categories rules;
    rules.block_ctiru = true;
    const br::categories check(rules, make_responder(dir), ctiru);

    const struct {
        std::shared_ptr<http::request> request;
        bool blocked;
        // The URI as the page shows it: scheme removed, query kept.
        const char* uri;
    } rows[] = {
        {get("bad.example", "/page/x?y"), true, "bad.example/page/x?y"},
        {make_request("GET", "https://evil.example/"), true, "evil.example/"},
        {make_request("GET", "HTTP://bad.example/page"), true, "bad.example/page"},
        // an absolute target is looked up as written, empty host part included
        {make_request("GET", "http:///x", {{"Host", "evil.example"}}), false, ""},
        {get("good.example", "/page"), false, ""},
        {make_request("GET", "/page"), false, ""}, // no URL at all
    };
    for (const auto& row : rows) {
        br::object_info info;
        const auto result = check.should_block(row.request, info);
        EXPECT_EQ(br::number(result.verdict), row.blocked ? 1 : 0) << row.request->uri;
        if (!row.blocked) {
            continue;
        }
        EXPECT_EQ(info.scan_info.module, br::module_type::ctiru);
        EXPECT_EQ(info.scan_info.result_text, "");
        // The details are 64 upper-case hex digits, while the result text stays empty. That is why
        // the page's result field starts with the joining blank below, and the final "||" stands
        // for empty categories and user name.
        EXPECT_EQ(info.scan_info.result_details.size(), 64u);
        EXPECT_EQ(info.scan_info.result_details.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(page_text(result),
                  std::string("ctiru|") + row.uri + "| " + info.scan_info.result_details + "||");
    }

    // Without the rule the list is not even kept.
    rules.block_ctiru = false;
    const br::categories off(rules, make_responder(dir), ctiru);
    br::object_info info;
    EXPECT_EQ(br::number(off.should_block(get("bad.example", "/page"), info).verdict), 0);
    // The check with the list active passes the same listed URL once the categories bit is
    // cleared.
    info.scan_flags = 63 & ~2;
    EXPECT_EQ(br::number(check.should_block(get("bad.example", "/page"), info).verdict), 0);
}

} // namespace
