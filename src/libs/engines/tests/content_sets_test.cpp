/*
 * Checks the two engines that map a value to the configured entry it hits, or to an empty text
 * when nothing does. Both lower the value and leave the entries as given; the exact engine
 * compares for equality, the regex engine needs a match of the whole value.
 */
#include "engines/content_engines.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

using vq::content::factory;

struct probe {
    const char* value;
    const char* expected;
};

TEST(content_exact, folds_the_value_never_the_entries)
{
    // "Image/PNG" cannot be hit in any spelling, because the value is lowered and the entry keeps
    // its capitals.
    const auto engine = factory::get_exact_engine({"text/html", "Image/PNG", ""});
    const probe rows[] = {
        {"text/html", "text/html"}, {"Text/HTML", "text/html"}, {"text/html2", ""}, {"text/htm", ""},
        {"Image/PNG", ""},          {"image/png", ""},          {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(engine->analyze(r.value), r.expected) << r.value;
    EXPECT_EQ(factory::get_exact_engine({})->analyze("text/html"), "");
}

TEST(content_regex, matches_whole_lowered_values)
{
    // "[" does not compile, yet the patterns around it still answer.
    const auto engine =
        factory::get_regex_engine({"text/.*", "text", "image/P.*", "[", "application/(json|xml)"});
    const probe rows[] = {
        {"text/plain", "text/.*"},
        {"TEXT/PLAIN", "text/.*"},
        {"text", "text"},
        {"a text/plain", ""},
        {"image/png", ""},
        {"image/Png", ""},
        {"application/JSON", "application/(json|xml)"},
        {"application/json; charset=utf-8", ""},
        {"[", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(engine->analyze(r.value), r.expected) << r.value;
}

TEST(content_regex, empty_and_catch_all_patterns)
{
    const auto empty = factory::get_regex_engine({""});
    EXPECT_EQ(empty->analyze(""), "");
    EXPECT_EQ(empty->analyze("x"), "");
    // The empty pattern hits the empty value, and it answers its own text.
    const auto both = factory::get_regex_engine({"", "x"});
    EXPECT_EQ(both->analyze("x"), "x");
    const auto any = factory::get_regex_engine({".*"});
    EXPECT_EQ(any->analyze(""), ".*");
    EXPECT_EQ(any->analyze("anything"), ".*");
}

TEST(content_regex, several_hits_answer_the_first_pattern_in_byte_order)
{
    // Given in the reverse of byte order: "." sorts before "e" and before "p", so "t.*" comes
    // first although it is listed last.
    const auto engine = factory::get_regex_engine({"text/p.*", "text/.*", "t.*"});
    EXPECT_EQ(engine->analyze("text/plain"), "t.*");
}

TEST(content_regex, broken_or_runaway_patterns_do_not_hide_the_others)
{
    EXPECT_EQ(factory::get_regex_engine({"[", "("})->analyze("["), "");
    // A catastrophic pattern gives up on this subject; the next one still answers.
    const auto engine = factory::get_regex_engine({"(a*)*b", "a+"});
    // Without a "b" the first pattern can only fail after trying very many splits of the letters.
    EXPECT_EQ(engine->analyze(std::string(64, 'a')), "a+");
}

} // namespace
