/*
 * Checks domain lookups in custom text lists, from the hash and the candidate names up to whole
 * kernels. The file-based tests write list folders into a temporary directory, load them through
 * the factories and compare the answers with fixed expectations. They pin down how list lines are
 * read, which folder wins, which loading problems are errors, and that parallel lookups agree with
 * single-threaded ones.
 */
#include "lists/custom_lists.h"
#include "lists_writer.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
namespace txt = domains::txt;

class custom_lists : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id separates test programs running at once, and the counter separates the
        // tests within one process, so no two fixtures share a folder.
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("custom_lists_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::set<std::string> write(const std::vector<std::pair<std::string, std::string>>& lists)
    {
        return lists_fixture::write_custom_lists(dir_, lists);
    }

    // Returns the error text, or "loaded" when nothing was thrown, so both outcomes can be
    // compared as strings. Exceptions other than runtime_error pass through and fail the test.
    std::string load_error(const std::set<std::string>& folders)
    {
        try {
            txt::kernel_factory::get_kernel(folders);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "loaded";
    }

    fs::path dir_;
};

TEST(custom_list_hash, is_the_low_half_of_the_name_hash)
{
    // Starting from 5381, each step is h*33 + c: 'a' gives 177670, 'b' gives 5863208 and 'c' gives
    // 193485963.
    EXPECT_EQ(fast_search::search_index::get_hash("abc"), 193485963u);
    // Bytes above 0x7F count as negative values.
    EXPECT_EQ(fast_search::search_index::get_hash("\xFF"), 5381u * 33u - 1u);
}

TEST(custom_list_candidates, drop_one_label_at_a_time)
{
    using v = std::vector<std::string_view>;
    // Cutting stops once the rest holds no dot, so a bare "b" is never tried, while "b." still is.
    // The full name always comes first, even without a dot or when empty.
    EXPECT_EQ(txt::engine::parse("x.a.b"), (v{"x.a.b", "a.b"}));
    EXPECT_EQ(txt::engine::parse("w.x.a.b"), (v{"w.x.a.b", "x.a.b", "a.b"}));
    EXPECT_EQ(txt::engine::parse("a.b."), (v{"a.b.", "b."}));
    EXPECT_EQ(txt::engine::parse("localhost"), (v{"localhost"}));
    EXPECT_EQ(txt::engine::parse(""), (v{""}));
}

TEST_F(custom_lists, lookups_follow_the_line_rules)
{
    // These 2000 characters are expected to load as two entries, cut after 1023, so the rows below
    // find each piece but not the whole line.
    const std::string long_line = std::string(1023, 'k') + std::string(977, 'm');
    // The s suffix keeps the embedded NUL and the text after it in the string; a plain literal
    // would end at "nul.test". The loader is expected to drop "\r" and whatever follows the NUL,
    // but to keep the blank before "\r".
    const auto folders =
        write({{"work", "localhost\na.b\nUPPER.TEST\nblank.test \r\ncrlf.test\r\n\n\nnul.test\0tail\n"s +
                            long_line + "\nlast.test"}});
    const auto kernel = txt::kernel_factory::get_kernel(folders);
    struct row {
        std::string name;
        std::string domain; // the candidate that matched; empty for no match
    };
    const std::vector<row> rows = {
        {"localhost", "localhost"},
        {"A.B", "a.b"},
        {"x.a.b", "a.b"},
        {"UPPER.TEST", ""}, // names are lowered, list lines are not
        {"blank.test", ""},
        {"blank.test ", "blank.test "},
        {"crlf.test", "crlf.test"},
        {"nul.test", "nul.test"},
        {"last.test", "last.test"}, // no final line feed
        {"a.b.", ""},
        {"", ""},
        {"b", ""},
        {std::string(1023, 'k'), std::string(1023, 'k')},
        {std::string(977, 'm'), std::string(977, 'm')},
        {long_line, ""},
    };
    for (const auto& r : rows) {
        const auto v = kernel->analyze(r.name);
        EXPECT_EQ(v.found, r.domain.empty() ? 0u : 1u) << r.name.substr(0, 40);
        EXPECT_EQ(v.word, 0u);
        EXPECT_EQ(v.result, (r.domain.empty() ? txt::result{} : txt::result{"work", r.domain}))
            << r.name.substr(0, 40);
    }
}

TEST_F(custom_lists, colliding_hashes_are_told_apart_by_the_line)
{
    // h*33 + c: "ab", "bA" and "c " share one hash.
    ASSERT_EQ(fast_search::search_index::get_hash("ab"), fast_search::search_index::get_hash("bA"));
    // After the same start value the last two characters add 97*33 + 98, 98*33 + 65 and 99*33 +
    // 32, each 3299.
    ASSERT_EQ(fast_search::search_index::get_hash("ab"), fast_search::search_index::get_hash("c "));
    const auto engine = txt::factory::get_engine(write({{"c", "bA\nab\nzz\n"}}));
    EXPECT_EQ(engine->analyze("ab"), (txt::result{"c", "ab"}));
    // The engine is asked directly here, without the lowering the kernel applies to names, so "bA"
    // and "ab" remain different entries.
    EXPECT_EQ(engine->analyze("bA"), (txt::result{"c", "bA"}));
    EXPECT_EQ(engine->analyze("c "), txt::result{});
}

TEST_F(custom_lists, earlier_folder_wins_over_a_closer_candidate)
{
    // The paths are held in a sorted set, so a_first is searched first although it is written
    // second. Its parent match "a.b" then beats the exact "x.a.b" of the later folder.
    const auto kernel =
        txt::kernel_factory::get_kernel(write({{"b_second", "x.a.b\n"}, {"a_first", "a.b\n"}}));
    EXPECT_EQ(kernel->analyze("x.a.b").result, (txt::result{"a_first", "a.b"}));
    EXPECT_EQ(kernel->analyze("y.x.a.b").result, (txt::result{"a_first", "a.b"}));
}

TEST_F(custom_lists, counts_requests_and_hits)
{
    const auto handle = txt::kernel_factory::get_kernel(write({{"c", "hit.test\n"}}));
    const auto kernel = std::dynamic_pointer_cast<txt::kernel>(handle);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->get_statistics(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    kernel->analyze("miss.test");
    kernel->analyze("www.hit.test");
    kernel->analyze("other.test");
    EXPECT_EQ(kernel->get_statistics(), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
}

TEST_F(custom_lists, loading_errors_and_skipped_folders)
{
    write({{"good", "a.test\n"}});
    fs::create_directories(dir_ / "no_list");
    fs::create_directories(dir_ / "dir_list" / "domains");
    const auto good = (dir_ / "good").string();

    // A folder that is absent is skipped, but one that exists must hold a readable list. A
    // directory named "domains" passes the existence check and fails only on opening.
    EXPECT_EQ(load_error({good, (dir_ / "absent").string()}), "loaded");
    EXPECT_EQ(load_error({good, (dir_ / "no_list").string()}),
              "domains::txt::engine_domains - file does not exist: " +
                  (dir_ / "no_list" / "domains").string());
    EXPECT_EQ(load_error({good, (dir_ / "dir_list").string()}),
              "domains::txt::engine_domains - can not open file: " +
                  (dir_ / "dir_list" / "domains").string());

    const auto nothing = txt::kernel_factory::get_kernel({(dir_ / "absent").string()});
    EXPECT_EQ(nothing->analyze("a.test").found, 0u);
}

TEST_F(custom_lists, concurrent_lookups_give_the_single_threaded_answers)
{
    std::string first, second;
    // Odd numbers go to the first list and even ones to the second, so hits come from both.
    for (int i = 0; i < 3000; ++i) {
        (i % 2 ? first : second) += "host" + std::to_string(i) + ".test\n";
    }
    const auto kernel = txt::kernel_factory::get_kernel(write({{"one", first}, {"two", second}}));
    std::vector<std::string> names;
    for (int i = 0; i < 4000; ++i) {
        names.push_back((i % 3 ? "www." : "") + std::string("HOST") + std::to_string(i) + ".test");
    }
    std::vector<txt::verdict> expected;
    for (const auto& n : names)
        expected.push_back(kernel->analyze(n));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < names.size(); ++k) {
                // Each thread starts 487 names further on, so the threads tend to look up
                // different names at the same moment, yet each still covers every name once.
                const std::size_t i = (k + static_cast<std::size_t>(t) * 487) % names.size();
                if (!(kernel->analyze(names[i]) == expected[i]))
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    const auto stats = std::dynamic_pointer_cast<txt::kernel>(kernel)->get_statistics();
    // Nine passes are counted: the single-threaded one that filled the expected answers and one
    // for each of the eight threads, which makes 36000 requests and 27000 hits.
    EXPECT_EQ(stats.first, 9 * names.size());
    EXPECT_EQ(stats.second, 9 * 3000u);
}

} // namespace
