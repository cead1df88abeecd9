#include "request/categories.h"

#include "check_fixture.h"
#include "engines/category_mapper.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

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
        std::uint64_t mask;
        bool noncategorized;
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
        const br::categories check(rules, make_responder(dir));
        br::object_info info;
        info.incident_id = 9;
        info.user_name = "ann";
        info.categories = row.mask;
        info.scan_flags = row.flags;
        auto request = *row.host ? get(row.host, "/p?q=1") : make_request("GET", "/p?q=1");
        const auto result = check.should_block(request, info);
        EXPECT_EQ(result.verdict, row.blocked ? 1 : 0) << row.host << " " << row.mask;
        if (!row.blocked) {
            EXPECT_EQ(result.response, nullptr);
            EXPECT_EQ(info.scan_info.module, br::module_type::none);
            continue;
        }
        ASSERT_NE(result.response, nullptr);
        EXPECT_EQ(result.response->status_code, 403u);
        EXPECT_EQ(info.scan_info.module, br::module_type::categories);
        EXPECT_EQ(info.scan_info.result_text, row.host);
        EXPECT_EQ(info.scan_info.result_details, row.details);
        std::string categories;
        ::categories::mapper().serialize(row.mask, categories);
        EXPECT_EQ(page_text(result), std::string("categories|http://") + row.host + "/p?q=1|" + row.host + " " +
                                         row.details + "|" + categories + "|ann");
        std::string iid;
        result.response->headers.get_header("X-Halvetra-IID", iid);
        EXPECT_EQ(iid, "9");
    }
}

} // namespace
