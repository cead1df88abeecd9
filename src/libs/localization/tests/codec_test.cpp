/*
 * Runs the factory and its codecs against the real ICU library, with a dummy data file in a
 * temporary directory made for each test. The tests pin the exact error texts as well as
 * conversion results, so rewording a message in the factory breaks them.
 */
#include "localization/factory.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

class codecs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time from sharing, and deleting,
        // one directory.
        dir = std::filesystem::temp_directory_path() / ("icu_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // Any content will do, because the factory checks only that the file exists.
        std::ofstream(dir / "icudt51l.dat") << "placeholder";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    localization::factory make() { return localization::factory((dir / "icudt51l.dat").wstring()); }
    std::filesystem::path dir;
};

TEST_F(codecs, missing_data_file_fails_with_its_path)
{
    try {
        localization::factory f(L"/nonexistent/icudt51l.dat");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "localization::factory::factory - the ICU dat file "
                               "'/nonexistent/icudt51l.dat' does not exist or is "
                               "not accessible");
    }
}

TEST_F(codecs, conversions)
{
    auto f = make();
    auto utf8 = f.get_codec("utf-8");
    auto latin1 = f.get_codec("ISO-8859-1");
    EXPECT_EQ(*utf8->decode("\xC3\xA9", 2), u"\u00E9");
    const char16_t e_acute[] = u"\u00E9";
    EXPECT_EQ(*latin1->encode(e_acute, 1), "\xE9");
    const char16_t han[] = u"\u4E2D";
    EXPECT_EQ(latin1->encode(han, 1)->size(), 1u); // substitution byte, no failure
    // FF cannot occur in UTF-8; ICU replaces it with U+FFFD instead of reporting an error.
    EXPECT_EQ(*utf8->decode("\xFF", 1), u"\uFFFD");
    EXPECT_EQ(*utf8->decode("", 0), u"");
    // The source holds a character but the length is 0, so this shows that the length alone
    // decides what is read.
    EXPECT_EQ(*utf8->encode(han, 0), "");
}

TEST_F(codecs, unknown_charset_fails_on_open)
{
    auto f = make();
    try {
        f.get_codec("no-such-charset");
        FAIL();
    } catch (const std::runtime_error& e) {
        // 4 is ICU's U_FILE_ACCESS_ERROR, its answer when it finds no converter data for a name.
        EXPECT_EQ(std::string(e.what()),
                  "localization::codec - cannot open ICU convertor for encoding 'no-such-charset', error 4");
    }
}

} // namespace
