/*
 * Checks how weighted phrase lists become entries: each line is parsed by loader::parse, and whole
 * files are read through a reader from loader_factory. The tests that read files to the end go
 * through drain, which also checks the behaviour after the last entry. Parsing is tested as an
 * append to the caller's element, so several tests start from an element that already holds
 * something. Files come from the phrases fixture folder, and the expected positions depend on
 * their contents.
 */
#include "classifiers/phrase_loader.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using adult::phrases::element;
using adult::phrases::loader;
using adult::phrases::loader_factory;
using phrases = std::vector<std::string>;

const std::string dir = HV_FIXTURES_DIR "/phrases/";

std::vector<element> drain(const std::set<std::string>& files)
{
    auto reader = loader_factory::get_loader(files);
    std::vector<element> entries;
    for (;;) {
        // A fresh element is needed for each call, because reading appends phrases; a reused one
        // would carry the earlier entries along.
        element e;
        if (!reader->get_next(e)) {
            break;
        }
        entries.push_back(e);
    }
    element untouched{{"keep"}, 99};
    EXPECT_FALSE(reader->get_next(untouched));
    EXPECT_EQ(untouched.phrases, phrases{"keep"});
    return entries;
}

TEST(phrase_loader, parses_lines)
{
    struct row {
        const char* line;
        bool yields;
        phrases expected;
        std::int32_t weight;
    };
    // The last field is the weight and must start with a number: "10abc" gives 10 and "0x10" gives
    // 0, as reading stops at the x. A blank between brackets is a phrase of its own, while empty
    // fields between commas vanish. Weights outside 32 bits are clamped to the nearest limit.
    const row rows[] = {
        {"<alpha><10>", true, {"alpha"}, 10},
        {"<alpha beta>,<gamma><50>", true, {"alpha beta", "gamma"}, 50},
        {"< alpha >,<-5>", true, {" alpha "}, -5},
        {"alpha,10", true, {"alpha"}, 10},
        {"<alpha> <10>", true, {"alpha", " "}, 10},
        {"<alpha><10> # strong", true, {"alpha"}, 10},
        {"<alpha><10> strong", false, {}, 0},
        {"<alpha><beta>", false, {}, 0},
        {"<10>", false, {}, 0},
        {"<al#pha>,<10>", false, {}, 0},
        {"", false, {}, 0},
        {"   \t", false, {}, 0},
        {"# <alpha><10>", false, {}, 0},
        {"<alpha><10abc>", true, {"alpha"}, 10},
        {"<alpha><0x10>", true, {"alpha"}, 0},
        {"<alpha><+7>", true, {"alpha"}, 7},
        {"<alpha>< 7 >", true, {"alpha"}, 7},
        {"<alpha><+-7>", false, {}, 0},
        {"<Alpha  Beta><1>\r", true, {"Alpha  Beta"}, 1},
        {"<alpha>,,<alpha><2>", true, {"alpha", "alpha"}, 2},
        {"<alpha><99999999999>", true, {"alpha"}, 2147483647},
        {"<alpha><-99999999999>", true, {"alpha"}, -2147483647 - 1},
    };
    for (const auto& r : rows) {
        // The earlier content shows both rules at once: a good line adds after "before", and a
        // rejected line leaves phrases and weight as they were.
        element out{{"before"}, -1};
        EXPECT_EQ(loader::parse(r.line, out), r.yields) << r.line;
        if (r.yields) {
            phrases expected{"before"};
            expected.insert(expected.end(), r.expected.begin(), r.expected.end());
            EXPECT_EQ(out.phrases, expected) << r.line;
            EXPECT_EQ(out.weight, r.weight) << r.line;
        } else {
            EXPECT_EQ(out.phrases, phrases{"before"}) << r.line;
            EXPECT_EQ(out.weight, -1) << r.line;
        }
    }
}

TEST(phrase_loader, reads_files_in_path_order_with_any_line_ends)
{
    const auto crlf = drain({dir + "crlf.conf"});
    const auto lf = drain({dir + "lf.conf"});
    ASSERT_EQ(crlf.size(), 2u);
    ASSERT_EQ(lf.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(crlf[i].phrases, lf[i].phrases);
        EXPECT_EQ(crlf[i].weight, lf[i].weight);
    }
    EXPECT_EQ(lf[1].phrases, (phrases{"beta", "gamma"}));

    // The set sorts the paths, so lf.conf comes first with its two entries at 0 and 1, then
    // order_a at 2 and order_b at 3, whatever order they are written in here.
    const auto ordered = drain({dir + "order_b.conf", dir + "order_a.conf", dir + "lf.conf"});
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].phrases, phrases{"alpha"});
    EXPECT_EQ(ordered[2].phrases, phrases{"from_a"});
    EXPECT_EQ(ordered[3].phrases, phrases{"from_b"});

    EXPECT_TRUE(drain({dir + "comments_only.conf"}).empty());
    EXPECT_TRUE(drain({}).empty());
}

TEST(phrase_loader, a_last_line_without_line_feed_counts)
{
    const auto entries = drain({dir + "no_final_newline.conf"});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].phrases, phrases{"omega"});
    EXPECT_EQ(entries[1].weight, 3);
}

TEST(phrase_loader, unreadable_files_fail)
{
    const std::string missing = dir + "missing.conf";
    try {
        // A missing file already fails here, before any entry is asked for, even though another
        // file in the set can be opened.
        loader_factory::get_loader({dir + "lf.conf", missing});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "adultblock loader can not open weighted phrases file " + missing);
    }
    // A folder opens but cannot be read: the load fails rather than ending early.
    auto reader = loader_factory::get_loader({dir});
    element e;
    try {
        reader->get_next(e);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "adultblock loader can not read weighted phrases file " + dir);
    }
}

} // namespace
