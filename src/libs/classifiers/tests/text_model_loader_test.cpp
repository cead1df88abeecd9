/*
 * Checks how text model files become entries of words, value, weight and type. Single lines go
 * through loader::parse, and whole files through loader_factory, whose flag tells whether the
 * content has to be unscrambled. Files are either fixtures or written by temp_dir, which scrambles
 * them unless told otherwise, so the flag given to get_loader must fit the way the file was
 * written. The drain helper reads to the end and checks that one more call changes nothing.
 */
#include "classifiers/text_model_loader.h"
#include "hv_test/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using text_classifier::element;
using text_classifier::loader;
using text_classifier::loader_factory;
using text_classifier::stream_opener;
using words = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string fixtures = HV_FIXTURES_DIR "/classifiers/text/";

// Writes model files scrambled as they ship, unless asked not to.
class temp_dir : public hv_test::temp_dir {
public:
    // The content is taken by value because scrambling changes it in place. The returned path is
    // what the loader is given.
    std::string write(const std::string& name, std::string content, bool scrambled = true) const
    {
        if (scrambled) {
            stream_opener::scramble(content);
        }
        // The base class must be named: a plain call to write would come back to this method
        // without end.
        return hv_test::temp_dir::write(name, content);
    }
};

std::vector<element> drain(const std::shared_ptr<text_classifier::iloader>& reader)
{
    std::vector<element> out;
    for (;;) {
        element e;
        if (!reader->get_next(e)) {
            break;
        }
        out.push_back(e);
    }
    element untouched{{"keep"}, 1, 2, 3};
    EXPECT_FALSE(reader->get_next(untouched));
    EXPECT_EQ(untouched.words, words{"keep"});
    return out;
}

TEST(text_model_loader, parses_lines)
{
    struct row {
        const char* line;
        bool entry;
        words expected;
        std::int32_t value, weight, type;
    };
    // The last three fields are value, weight and type, and everything before them is words.
    // Numbers are multiplied by 10000, cut towards zero and clamped to 32 bits: -1.25 gives
    // -12500, 0.00009 gives 0.9 and so 0, and 1e9 ends at the upper limit. The types SS, S, W and
    // N become 0 to 3 in either case. A # cuts off the rest of the line even inside a word, which
    // leaves "w#,1,1,S" without its numbers.
    const row rows[] = {
        {"a b,0.5,-1.25,s", true, {"a b"}, 5000, -12500, 1},
        {"x<y>,1,1,W", true, {"x", "y"}, 10000, 10000, 2},
        {"<free><bet>,0.5,0.5,SS", true, {"free", "bet"}, 5000, 5000, 0},
        {" w ,x y\t,1,1, n \r", true, {"w ", "x y\t"}, 10000, 10000, 3},
        {"w,,,1,,1,,,ss", true, {"w"}, 10000, 10000, 0},
        {"w,0.00009,1,S", true, {"w"}, 0, 10000, 1},
        {"w,2.5kg,-0.00009,S", true, {"w"}, 25000, 0, 1},
        {"w, 3 ,1,S # strong", true, {"w"}, 30000, 10000, 1},
        {"w,1e9,-1e9,S", true, {"w"}, INT32_MAX, INT32_MIN, 1},
        {"w,1,1", false, {}, 0, 0, 0},
        {"w,1,1,X", false, {}, 0, 0, 0},
        {"w,one,1,S", false, {}, 0, 0, 0},
        {"w,1,one,S", false, {}, 0, 0, 0},
        {"# w,1,1,S", false, {}, 0, 0, 0},
        {"  \t ", false, {}, 0, 0, 0},
        {"w#,1,1,S", false, {}, 0, 0, 0},
    };
    for (const auto& r : rows) {
        element out;
        // Words are appended, so the earlier one must survive both a good line and a rejected one.
        out.words = {"before"};
        ASSERT_EQ(loader::parse(r.line, out), r.entry) << r.line;
        if (r.entry) {
            words expected{"before"};
            expected.insert(expected.end(), r.expected.begin(), r.expected.end());
            EXPECT_EQ(out.words, expected) << r.line;
            EXPECT_EQ(out.value, r.value) << r.line;
            EXPECT_EQ(out.weight, r.weight) << r.line;
            EXPECT_EQ(out.type, r.type) << r.line;
        } else {
            EXPECT_EQ(out.words, words{"before"}) << r.line;
        }
    }
}

TEST(text_model_loader, reads_files_in_path_order_and_skips_what_is_not_an_entry)
{
    temp_dir dir;
    const auto b = dir.write("b.dat", "second,1,1,S\n");
    // Mixes both line ends with a comment, an empty line and a line that does not parse; none of
    // these may stop the reading or yield an entry.
    const auto a = dir.write("a.dat", "# model\n\nfirst,1,1,S\r\nnot an entry\nthird,1,1,W");
    const auto empty = dir.write("c.dat", "");
    const auto comments = dir.write("d.dat", "# only\n   \n# comments\n");
    const auto entries = drain(loader_factory::get_loader({b, a, empty, comments}, true));
    // Paths decide the order, so both entries of a.dat come before the one of b.dat although b is
    // named first. The empty file and the one with only comments add nothing.
    ASSERT_EQ(entries.size(), 3u);
    // The last line of a.dat has no line feed and still counts.
    EXPECT_EQ(entries[0].words, words{"first"});
    EXPECT_EQ(entries[1].words, words{"third"});
    EXPECT_EQ(entries[2].words, words{"second"});
    EXPECT_TRUE(drain(loader_factory::get_loader({empty, comments}, true)).empty());
}

TEST(text_model_loader, unscrambles_the_stored_fixture)
{
    const auto plain = drain(loader_factory::get_loader({fixtures + "gambling.txt"}, false));
    const auto stored = drain(loader_factory::get_loader({fixtures + "gambling.dat"}, true));
    // The fixed count keeps the comparison from passing on two empty lists.
    ASSERT_EQ(plain.size(), 9u);
    ASSERT_EQ(stored.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(stored[i].words, plain[i].words);
        EXPECT_EQ(stored[i].weight, plain[i].weight);
    }
    // Read without unscrambling, the stored file holds no entry.
    EXPECT_TRUE(drain(loader_factory::get_loader({fixtures + "gambling.dat"}, false)).empty());
}

TEST(text_model_loader, files_that_cannot_be_read_fail_the_load)
{
    temp_dir dir;
    const auto good = dir.write("a.dat", "w,1,1,S\n");
    const auto missing = dir.str() + "/missing.dat";
    try {
        loader_factory::get_loader({good, missing}, true);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "text_classifier::stream_opener - cannot read input file: " + missing);
    }
    try {
        // A folder already fails here, without any get_next call, so the content is read while the
        // loader is being built. Its message differs from the one for a missing file.
        loader_factory::get_loader({dir.str()}, true);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "text_classifier::stream_opener - read error in input file: " + dir.str());
    }
}

} // namespace
