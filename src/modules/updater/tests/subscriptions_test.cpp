/*
 * Tests reading a subscriptions index from XML and checking files against it. Small helpers put
 * index texts together, ParseSubscriptions turns them into a value or an error, and Validate then
 * compares the listed checksums with files in a temporary folder. The fixture catches the log
 * during each test.
 */
#include "hv_test/temp_dir.h"
#include "updater/log.h"
#include "updater/subscriptions.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// The arguments go in without escaping or checks, so that tests can pass bad dates, extra elements
// or no definitions.
std::string index(const std::string& date, const std::string& definitions)
{
    return "<?xml version=\"1.0\"?><Vorquell><Updates Version=\"7\"><Globals><CreationDate>" + date +
           "</CreationDate></Globals><Definitions>" + definitions + "</Definitions></Updates></Vorquell>";
}

std::string definition(const std::string& name, const std::string& checksum)
{
    return "<Definition><Name>" + name + "</Name><Checksum>" + checksum + "</Checksum></Definition>";
}

struct quiet : ::testing::Test {
    std::ostringstream log;
    void SetUp() override { updater::SetLogStream(&log); }
    // Detaches the log before the stream, a member of the fixture, is destroyed.
    void TearDown() override { updater::SetLogStream(nullptr); }
};

using subscriptions = quiet;

TEST_F(subscriptions, reads_the_index_in_file_order)
{
    // The date has a space before it and a line break after it, and must still read as a number.
    // The names are out of alphabetical order to show that the file's order is kept, and the
    // unknown element must be skipped.
    const auto parsed = updater::ParseSubscriptions(
        index(" 1700000000\n", definition("b.txt", "AA") + definition("sub/a.txt", "BB") + "<Other/>"),
        "x.xml");
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    EXPECT_EQ(parsed.value.Path, "x.xml");
    EXPECT_EQ(parsed.value.Version, "7");
    EXPECT_EQ(parsed.value.CreationDate, 1700000000);
    ASSERT_EQ(parsed.value.Definitions.size(), 2u);
    EXPECT_EQ(parsed.value.Definitions[1].Name, "sub/a.txt");
    EXPECT_EQ(parsed.value.Definitions[1].Checksum, "BB");
    // Missing elements leave their fields empty.
    const auto bare = updater::ParseSubscriptions("<Vorquell/>", "y.xml");
    ASSERT_FALSE(bare.error);
    EXPECT_EQ(bare.value.CreationDate, 0);
    EXPECT_TRUE(bare.value.Definitions.empty());
}

TEST_F(subscriptions, refuses_what_is_not_an_index_or_leaves_the_set_folder)
{
    // Names are judged by where they lead: "a/.." comes to the folder itself and "./current.xml"
    // to the index. In the last row the length 9 keeps the bytes after the NUL, which would be
    // lost if the string were built from the literal alone.
    const struct {
        const char* label;
        std::string text;
    } rows[] = {
        {"other root", "<Other/>"},
        {"not XML", "<Vorquell>"},
        {"date not an integer", index("soon", "")},
        {"date with a tail", index("17x", "")},
        {"climbs out", index("1", definition("../x", "AA"))},
        {"climbs out later", index("1", definition("a/../../x", "AA"))},
        {"absolute", index("1", definition("/etc/passwd", "AA"))},
        {"empty name", index("1", definition("", "AA"))},
        {"the folder itself", index("1", definition("a/..", "AA"))},
        {"the index itself", index("1", definition("./current.xml", "AA"))},
        {"the archive itself", index("1", definition("current.zip", "AA"))},
        {"NUL byte", index("1", definition(std::string("a\0../../x", 9), "AA"))},
    };
    for (const auto& r : rows)
        EXPECT_TRUE(updater::ParseSubscriptions(r.text, "i.xml").error) << r.label;
    // The counterpart to the table: a "." inside a name that stays in the folder is accepted.
    EXPECT_FALSE(updater::ParseSubscriptions(index("1", definition("a/./b.txt", "AA")), "i.xml").error);
}

TEST_F(subscriptions, validate_compares_upper_case_md5_exactly)
{
    hv_test::temp_dir dir;
    dir.write("a.txt", "hello\n");
    const std::string md5 = "B1946AC92492D2347C6235B4D2611184";
    // Ties the constant to the real checksum first, so that a later failure can only come from the
    // comparison.
    ASSERT_EQ(updater::ComputeChecksum(dir.file("a.txt")).value, md5);

    auto ok = updater::ParseSubscriptions(index("1", definition("a.txt", md5)), "i.xml");
    EXPECT_FALSE(ok.value.Validate(dir.str()));

    // The same digest in lower case must be refused, as the comparison does not fold case.
    std::string lower = md5;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto wrong = updater::ParseSubscriptions(index("1", definition("a.txt", lower)), "i.xml");
    // The message gives the checksum from the index first and the computed one second.
    const auto error = wrong.value.Validate(dir.str());
    EXPECT_EQ(error.message(), "The file " + dir.file("a.txt") + " checksum cannot be validated '" + lower +
                                   "' != '" + md5 + "'");

    // The checksum is well formed, so the error can only come from the file that is not there.
    auto missing = updater::ParseSubscriptions(index("1", definition("gone.txt", md5)), "i.xml");
    EXPECT_TRUE(missing.value.Validate(dir.str()));
    // An index without files validates trivially.
    EXPECT_FALSE(updater::ParseSubscriptions(index("1", ""), "i.xml").value.Validate(dir.str()));
}

} // namespace
