/*
 * Checks which page elements the hiding rules of a list suppress, given the page's host and the
 * tag's ids and classes. Each test writes real list files into a temporary folder, builds a kernel
 * from their paths and asks analyze for 1 (hide) or 0 (keep). The selectors that caused a hide
 * come back through additional_info as "file name:selector". Further tests pin the order of the
 * lists, the error for a missing file, and the selector hash.
 */
#include "adblock/element_hiding.h"
#include "list_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace zradb::response;

// ids stand before classes here, while html_tag takes the classes first.
struct hiding_case {
    const char* rules;
    const char* host;
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    int expected;
    const char* matched; // selector reported on a hide
};

TEST(element_hiding, decides_by_rules_domains_and_exceptions)
{
    // A rule's selector is lowered but the tag's names are compared as given, so "##.Banner" hides
    // class "banner" and not "Banner". An exception for any class of the tag stops the hide, even
    // when another class met the rule: "##.ad" with "#@#.content" keeps a tag that has both.
    const hiding_case cases[] = {
        {"site.test###banner", "news.site.test", {"banner"}, {}, 1, "banner"},
        {"site.test###banner", "site.example", {"banner"}, {}, 0, ""},
        {"site.test###banner", "NEWS.SITE.TEST", {"banner"}, {}, 1, "banner"},
        {"site.test###banner", "badsite.test", {"banner"}, {}, 0, ""},
        {"##.Banner", "a.test", {}, {"banner"}, 1, "banner"},
        {"##.Banner", "a.test", {}, {"Banner"}, 0, ""},
        {"~site.test##.ad", "other.example", {}, {"ad"}, 1, "ad"},
        {"~site.test##.ad", "www.site.test", {}, {"ad"}, 0, ""},
        {"~site.test##.ad", "badsite.test", {}, {"ad"}, 1, "ad"},
        {"site.test,~shop.site.test##.ad", "news.site.test", {}, {"ad"}, 1, "ad"},
        {"site.test,~shop.site.test##.ad", "shop.site.test", {}, {"ad"}, 0, ""},
        {"site.test,~shop.site.test##.ad", "other.example", {}, {"ad"}, 0, ""},
        {"##.ad > div\n##.a,.b\n##.ad:first-child\n###x~y", "a.test", {"x~y"}, {"ad", "a"}, 0, ""},
        {"##div\n##div.ad\n##[id=x]", "a.test", {"x"}, {"div", "ad"}, 0, ""},
        {"##.ad.box", "a.test", {}, {"ad", "box", "ad.box"}, 1, "ad.box"},
        {"##.ad\n#@#.content", "a.test", {}, {"ad", "content"}, 0, ""},
        {"###top\n#@#.wide", "a.test", {"top"}, {"wide"}, 0, ""},
        {"###top\n#@##top", "a.test", {"top"}, {}, 0, ""},
        {"###top\nsite.test#@##top", "x.test", {"top"}, {}, 1, "top"},
        {"site.test##.ad\r", "site.test", {}, {"ad"}, 1, "ad"},
        {"!##.ad\n[Adblock##.ad", "a.test", {}, {"ad"}, 0, ""},
        {"##.ad", "a.test", {}, {}, 0, ""},
        {"##.", "a.test", {}, {""}, 0, ""},
        {"##.ad\n##.ad", "a.test", {"ad"}, {"ad"}, 1, "ad"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps the rules of one row from reaching the next.
        adblock_test::temp_dir dir;
        auto path = dir.write("P", c.rules);
        auto kernel = kernel_factory::get_instance({path});
        additional_info info;
        html_tag tag{"div", c.classes, c.ids};
        EXPECT_EQ(kernel->analyze(document_properties{c.host}, tag, info), c.expected)
            << c.rules << " on " << c.host;
        if (c.expected == 1) {
            // One hide reports one selector, even where both the id and the class "ad" meet a
            // rule.
            ASSERT_EQ(info.matched_rules.size(), 1u) << c.rules;
            EXPECT_EQ(info.matched_rules[0], std::string("P:") + c.matched);
        } else {
            EXPECT_TRUE(info.matched_rules.empty()) << c.rules;
        }
    }
}

TEST(element_hiding, kernel_asks_lists_in_path_order)
{
    adblock_test::temp_dir dir;
    auto a = dir.write("a.txt", "##.ad\n");
    auto b = dir.write("b.txt", "##.ad\n##.other\n");
    // The paths are passed as b, a, yet a.txt answers first: the order of the paths counts, not
    // that of the arguments.
    auto kernel = kernel_factory::get_instance({b, a});
    additional_info info;
    EXPECT_EQ(kernel->analyze({"x.test"}, html_tag{"p", {"ad"}, {}}, info), 1);
    EXPECT_EQ(info.matched_rules, std::vector<std::string>{"a.txt:ad"});
    EXPECT_EQ(kernel->analyze({"x.test"}, html_tag{"p", {"other"}, {}}, info), 1);
    // info is reused from the call before, so the newest entry is read from the back.
    EXPECT_EQ(info.matched_rules.back(), "b.txt:other");
}

TEST(element_hiding, unopenable_list_fails_the_kernel)
{
    try {
        // The file is opened while the kernel is built, so the error surfaces here and not at the
        // first analyze.
        kernel_factory::get_instance({"/nonexistent/list.txt"});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "loader failed; cannot open file /nonexistent/list.txt");
    }
}

TEST(element_hiding, source_name_is_the_file_name_alone)
{
    adblock_test::temp_dir dir;
    // On systems where a backslash is an ordinary file name byte, this creates one file; the
    // source name still starts after the backslash.
    auto path = dir.write("list\\named.txt", "##.ad\n");
    EXPECT_EQ(loader_factory::get_loader(path)->get_source_name(), "named.txt");
    EXPECT_EQ(loader_factory::get_loader(dir.write("plain.txt", "##.ad\n"))->get_source_name(), "plain.txt");
}

TEST(element_hiding, selector_hash)
{
    EXPECT_EQ(selector_hash(""), 0u);
    // Each step multiplies by 101 and adds the next byte: 97 * 101 + 98 = 9895.
    EXPECT_EQ(selector_hash("ab"), 97u * 101 + 98);
    // Bytes count as signed, so 0xff adds -1, which wraps to the largest 64-bit value.
    EXPECT_EQ(selector_hash("\xff"), static_cast<std::uint64_t>(-1));
}

} // namespace
