/*
 * Tests br::custom, which blocks a host found in a custom category list that the policy blocks.
 * Two lists are written to a temporary folder and loaded once into a kernel. Each row then puts
 * its own set of blocked names over that shared kernel and reads the verdict, the record and the
 * page.
 */
#include "check_fixture.h"
#include "checks/request_url.h"
#include "lists/custom_lists.h"
#include "lists_writer.h"
#include "request/custom.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

TEST(custom_check, blocked_custom_categories)
{
    temp_dir dir;
    const auto folders = lists_fixture::write_custom_lists(
        dir.path() / "custom", {{"games_list", "play.example\n"}, {"work_list", "docs.example\n"}});
    const std::shared_ptr<const domains::txt::ikernel> kernel =
        domains::txt::kernel_factory::get_kernel(folders);
    const struct {
        std::set<std::string> blocked;
        // Matching ignores case and reaches subdomains by whole labels: a.b.play.example hits
        // play.example, noplay.example does not.
        const char* host;
        std::uint64_t flags;
        const char* details; // empty: passes
    } rows[] = {
        {{"games_list"}, "play.example", 63, "games_list"},
        {{"games_list"}, "WWW.Play.Example", 63, "games_list"},
        {{"games_list"}, "Docs.Example", 63, ""}, // listed, but in a category this policy allows
        {{"games_list", "work_list"}, "DOCS.example", 63, "work_list"},
        {{"games_list"}, "a.b.play.example", 63, "games_list"},
        {{"games_list"}, "noplay.example", 63, ""},
        {{"games_list"}, "play.example", 63 & ~2, ""},
        {{}, "play.example", 63, ""},
    };
    for (const auto& row : rows) {
        const br::custom check(kernel, row.blocked, make_responder(dir));
        br::object_info info;
        info.scan_flags = row.flags;
        const auto result = check.should_block(get(row.host, "/x"), info);
        EXPECT_EQ(br::number(result.verdict), *row.details ? 1 : 0) << row.host;
        if (!*row.details) {
            continue;
        }
        EXPECT_EQ(info.scan_info.module, br::module_type::custom_categories);
        // The record holds the host in lower case, while the page keeps it as the request spelled
        // it.
        EXPECT_EQ(info.scan_info.result_text, br::to_lower_ascii(row.host));
        EXPECT_EQ(info.scan_info.result_details, row.details);
        // "custom_categories" is 17 characters long, so its "|" sits at index 17. Searching from
        // 18 finds the next one, and the cut leaves just module and URI.
        EXPECT_EQ(page_text(result).substr(0, page_text(result).find('|', 18)),
                  std::string("custom_categories|http://") + row.host + "/x");
    }
}

} // namespace
