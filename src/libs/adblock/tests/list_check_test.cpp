/*
 * Checks that check_list tells a usable filter list from an empty file, binary data, a web page or
 * another format, and that it words the reason exactly. Small contents in a table cover the
 * verdicts, a second test covers the line counts behind them, and the last one runs whole list
 * files through the same check so that real lists are not refused.
 */
#include "adblock/list_check.h"
#include "real_lists.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Binary mode hands the bytes over untouched, line ends included. A file that cannot be opened
// gives an empty string, which check_list then reports as an empty file.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// content is a std::string and not a C string because one case holds a NUL byte in the middle.
struct list_case {
    const char* label;
    std::string content;
    std::string problem; // "" = usable
};

const std::string good = "[Adblock Plus 2.0]\n! A comment\n||ads.example^\n";

TEST(check_list, verdicts)
{
    // "Most" means more than half: one unreadable line of two passes, two of three do not. A
    // single malformed line among good ones is reported by its number, while the binary case has
    // two bad lines of three and gets the general message. The NUL case needs the s suffix, since
    // a plain literal would end at the NUL.
    const list_case cases[] = {
        {"header, comment, filter", good, ""},
        {"CRLF line ends and no final line feed", "[Adblock Plus 2.0]\r\n! c\r\n||ads.example^", ""},
        {"exceptions, options in capitals, hiding rules",
         "@@||ads.example/ok^\n||t.example^$Third-Party,script\nexample.com##.ad\n~a.example#@#.ad\n##div > "
         "a\n",
         ""},
        {"UTF-8 in comments and selectors", "! Réclame ✓\nexample.com##.réclame\n/werbung/\n", ""},
        {"half the lines unreadable is not most", "||ads.example^\nnot a filter at all\n", ""},
        {"empty file", "", "the file is empty"},
        {"blank lines only", "\n \r\n\t\n", "the list holds no filter"},
        {"header and comments only", "[Adblock Plus 2.0]\n! Title: none\n! Expires: 4 days\n",
         "the list holds no filter"},
        {"unknown option and empty exception only", "||ads.example^$no-such-option\n@@\n! c\n[Adblock]\n",
         "the list holds no filter"},
        {"NUL byte", good + "||b.example^\0\n"s, "not text: line 4 holds a NUL byte"},
        {"one line not UTF-8", good + "/ads/\xff\xfe\n", "not text: line 4 is not valid UTF-8"},
        {"overlong encoding", "\xc0\xaf\n" + good, "not text: line 1 is not valid UTF-8"},
        {"encoded surrogate", good + "/\xed\xa0\x80/\n", "not text: line 4 is not valid UTF-8"},
        {"sequence cut at the end", good + "/x\xe2\x82", "not text: line 4 is not valid UTF-8"},
        {"binary data", "\x01\x02\x03\n\x7f\x10\n" + good.substr(0, 5),
         "not text: most lines hold control bytes or malformed UTF-8"},
        {"web page instead of a list",
         "<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n<body>\n<h1>Not Found</h1>\n"
         "<p>The list was not found on this server.</p>\n</body>\n</html>\n",
         "most lines are neither filters, comments nor headers (8 of 8)"},
        {"hosts file", "# hosts\n0.0.0.0 ads.example\n0.0.0.0 t.example\n127.0.0.1\tlocalhost\n",
         "most lines are neither filters, comments nor headers (4 of 4)"},
        {"a control byte makes no filter", "||a.example^\n/b\x01/\nsome prose\n",
         "most lines are neither filters, comments nor headers (2 of 3)"},
        {"prose", "This file lists\nwhat we block and why.\n||ads.example^\n",
         "most lines are neither filters, comments nor headers (2 of 3)"},
    };
    for (const auto& c : cases) {
        // The text and usable() are checked separately so that the two cannot drift apart: usable
        // must hold exactly when problem is empty.
        const auto result = zradb::check_list(c.content);
        EXPECT_EQ(result.problem, c.problem) << c.label;
        EXPECT_EQ(result.usable(), c.problem.empty()) << c.label;
    }
}

TEST(check_list, counts_lines_by_kind)
{
    // Seven lines go in but the counts add up to six, because the blank line belongs to no kind.
    // The hiding rule counts as a filter just like the address filter.
    const auto result =
        zradb::check_list("[Adblock Plus 2.0]\n! a\n! b\n\n||a.example^\nx.example##.ad\nno way\n");
    EXPECT_TRUE(result.usable());
    EXPECT_EQ(result.lines.headers, 1u);
    EXPECT_EQ(result.lines.comments, 2u);
    EXPECT_EQ(result.lines.filters, 2u);
    EXPECT_EQ(result.lines.other, 1u);
}

TEST(check_list, shipped_and_public_lists_are_usable)
{
    const fs::path fixtures = HV_FIXTURES_DIR;
    std::vector<fs::path> lists;
    // Each entry of these folders is taken as a list, so a readme or a subfolder placed there
    // would fail the test. A missing folder makes directory_iterator throw.
    for (const auto& folder : {fixtures / "adblock", fixtures / "spool_sample" / "adblock",
                               fixtures / "spool_sample" / "privacy", fixtures / "spool_sample" / "youtube"})
        for (const auto& entry : fs::directory_iterator(folder))
            lists.push_back(entry.path());
    // The public lists are added only when installed; without them the test still covers the
    // fixtures.
    if (adblock_test::real_lists_present())
        for (const char* name : {"easylist.txt", "easyprivacy.txt"})
            lists.push_back(fs::path(adblock_test::real_lists_dir()) / name);
    for (const auto& path : lists) {
        const auto result = zradb::check_list(read(path));
        EXPECT_TRUE(result.usable()) << path << ": " << result.problem;
        EXPECT_GT(result.lines.filters, 0u) << path;
    }
}

} // namespace
