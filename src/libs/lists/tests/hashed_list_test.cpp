/*
 * Checks lookups of URLs in lists that hold SHA-256 digests of URL prefixes together with the
 * lengths of those prefixes. A test usually describes a list with from_urls, may damage a field,
 * and lets build turn it into a byte image; memory_loader wraps the images in streams and
 * matcher_of makes a matcher from them. The expected answer is the upper-case hex digest of the
 * shortest listed text the URL starts with, or an empty string. Tests that need real paths work in
 * a temporary directory of their own and go through loader_factory.
 */
#include "lists/hashed_list.h"
#include "lists_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lists_fixture::build;
using lists_fixture::from_urls;
using lists_fixture::hashed_file;
using lists_fixture::sha256;

// Gives each image its own stream and the name "list" plus its index, so the second image is
// "list1"; the expected error messages rely on these names. The vector has to be moved on because
// its elements own their streams through unique_ptr.
std::shared_ptr<blacklist::iloader> memory_loader(const std::vector<std::string>& images)
{
    std::vector<blacklist::source> sources;
    for (std::size_t i = 0; i < images.size(); ++i) {
        sources.push_back({"list" + std::to_string(i), std::make_unique<std::istringstream>(images[i])});
    }
    return std::make_shared<blacklist::loader>(std::move(sources));
}

// Builds new streams on each call, so two matchers made from the same images share no read
// position.
std::shared_ptr<blacklist::imatcher> matcher_of(const std::vector<std::string>& images)
{
    return blacklist::matcher_factory::get_matcher(memory_loader(images));
}

// Turns the outcome of a load into one comparable string: the exception's text, or "loaded" if
// nothing was thrown. Loader and matcher errors both end up here, since matcher_of runs both. The
// exception type is lost, so a test that cares about the type must check it separately.
std::string load_error(const std::vector<std::string>& images)
{
    try {
        matcher_of(images);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

// Replaces the lengths but keeps the one digest, so the list is not empty and the outcome depends
// on the lengths alone.
hashed_file with_lengths(std::vector<std::int32_t> lengths)
{
    auto f = from_urls({"example.test/"});
    f.lengths = std::move(lengths);
    return f;
}

// Works on its own copy, so the caller's image stays whole. The size must not exceed the image's,
// or resize would pad with zero bytes instead of cutting.
std::string cut(std::string image, std::size_t size)
{
    image.resize(size);
    return image;
}

// Each row loads one or two images and compares the whole message, which pins down the check that
// answers as well as the failure. Lengths 1 to 12000 form the accepted range, as the rows for 0,
// 12000 and 12001 show at its edges. A list without digests passes the format checks and is
// refused with a message of its own.
TEST(hashed_list, malformed_files_give_their_messages)
{
    const std::string good = build(from_urls({"a.test/", "b.test/x"}));
    auto format2 = from_urls({"a.test/"});
    format2.format = 2;
    auto empty = from_urls({});
    auto unsorted = from_urls({"a.test/1", "a.test/2", "a.test/3"});
    // Exchanging the outer two of three digests breaks the order while count, lengths and trailer
    // stay valid, so only the order check can object.
    std::swap(unsorted.digests[0], unsorted.digests[2]);
    auto no_trailer = from_urls({"a.test/"});
    no_trailer.trailer = false;
    auto huge_claim = from_urls({"a.test/"});
    // Only the stated count changes. At 32 bytes per digest it stands for 3.2 GB, while the image
    // still holds a single digest.
    huge_claim.claimed_digests = 100'000'000;
    auto negative = from_urls({"a.test/"});
    negative.claimed_digests = -1;
    auto many_lengths = from_urls({"a.test/"});
    // At 4 bytes per length this claims 2^62 bytes. The expected result is the ordinary length
    // message, not a failed allocation.
    many_lengths.claimed_lengths = std::int64_t{1} << 60;
    std::string bad_magic = good;
    bad_magic[3] = 'x';
    // The header takes 64 bytes, and the two texts of 7 and 8 bytes give two lengths of 4 bytes
    // each, so the digests begin at byte 72. Cutting at 72 + 40 leaves one whole digest of 32
    // bytes and 8 bytes of the second.
    const std::size_t lengths_end = 64 + 4 * 2;

    struct row {
        const char* name;
        std::vector<std::string> images;
        std::string message;
    };
    const std::vector<row> rows = {
        {"good", {good}, "loaded"},
        {"wrong magic", {bad_magic}, "Invalid magic file format"},
        {"format 2", {build(format2)}, "Invalid magic file format"},
        {"cut inside the header", {cut(good, 40)}, "Invalid magic file format"},
        {"empty file", {""}, "Invalid magic file format"},
        {"cut inside the lengths", {cut(good, 64 + 6)}, "Invalid file format length"},
        {"length count beyond the file", {build(many_lengths)}, "Invalid file format length"},
        {"cut inside the trailer", {cut(good, good.size() - 5)}, "Invalid magic file format"},
        {"no trailer", {build(no_trailer)}, "Invalid magic file format"},
        {"length 0", {build(with_lengths({0}))}, "Invalid file format length"},
        {"length 12001", {build(with_lengths({5, 12001}))}, "Invalid file format length"},
        {"negative length", {build(with_lengths({-7}))}, "Invalid file format length"},
        {"length 12000", {build(with_lengths({12000}))}, "loaded"},
        {"no digests", {build(empty), build(empty)}, "Black list cannot be empty"},
        {"bad second header wins over bad first trailer",
         {cut(good, good.size() - 1), build(format2)},
         "Invalid magic file format"},
        {"unsorted digests",
         {build(unsorted)},
         "blacklist::loader - digests of list0 are not in ascending order"},
        {"claim larger than the file",
         {build(huge_claim)},
         "blacklist::loader - list0 claims 100000000 digests, more than its size can hold"},
        {"cut inside the digests",
         {cut(good, lengths_end + 40)},
         "blacklist::loader - list0 claims 2 digests, more than its size can hold"},
        {"negative digest count", {build(negative)}, "blacklist::loader - negative digest count in list0"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(load_error(r.images), r.message) << r.name;
    }
}

// The table above sees only the text of an exception, so the type for a negative count is checked
// here.
TEST(hashed_list, negative_count_is_a_length_error)
{
    auto negative = from_urls({"a.test/"});
    negative.claimed_digests = -5;
    EXPECT_THROW(matcher_of({build(negative)}), std::length_error);
}

// A URL is tested at each listed length that fits into it, shortest first. For
// "bad.test/x/y/z/more" the first 6 bytes, "bad.te", are not listed, the first 10 are, and so the
// 14-byte entry does not decide the answer.
TEST(hashed_list, matches_listed_prefixes)
{
    // Listed texts of 6, 10 and 14 bytes.
    const auto matcher = matcher_of({build(from_urls({"ab.cd/", "bad.test/x", "bad.test/x/y/z"}))});
    struct row {
        std::string url;
        std::string listed; // the prefix that answers, empty for no match
    };
    const std::vector<row> rows = {
        {"", ""},
        {"ab.cd", ""}, // shorter than every length
        {"ab.cd/", "ab.cd/"},
        {"ab.cd/anything?q=1", "ab.cd/"},
        {"bad.test/x", "bad.test/x"},
        {"bad.test/x/y/z/more", "bad.test/x"}, // the shortest listed length answers
        {"bad.test/", ""},
        {"Bad.test/x", ""}, // bytes are hashed unchanged
        {"xab.cd/", ""},    // prefixes only
        {"bad.test/xy", "bad.test/x"},
    };
    for (const auto& r : rows) {
        const auto outcome = matcher->match(r.url);
        EXPECT_EQ(outcome.found, !r.listed.empty()) << r.url;
        EXPECT_EQ(outcome.digest, r.listed.empty() ? "" : blacklist::to_hex(sha256(r.listed))) << r.url;
    }
}

// The expected value is the published SHA-256 test vector for "abc", so this check does not depend
// on the fixture's own sha256.
TEST(hashed_list, digest_is_upper_case_hex)
{
    const auto matcher = matcher_of({build(from_urls({"abc"}))});
    EXPECT_EQ(matcher->match("abc").digest,
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// The digests are present, so loading succeeds, but with no length there is no prefix to hash and
// even an exactly listed text is not found.
TEST(hashed_list, without_lengths_nothing_matches)
{
    auto f = from_urls({"a.test/", "b.test/"});
    f.lengths.clear();
    const auto matcher = matcher_of({build(f), build(f)});
    EXPECT_FALSE(matcher->match("a.test/").found);
    EXPECT_FALSE(matcher->match("b.test/x").found);
}

// Six texts go in and four digests come out: "c.test/" occurs twice in the first list and once in
// the second. The merged result must be sorted across both lists, and the lengths 7 and 11 appear
// once each.
TEST(hashed_list, merges_files_and_drops_repeated_digests)
{
    auto first = from_urls({"a.test/", "c.test/", "c.test/"});
    auto second = from_urls({"b.test/", "c.test/", "d.test/page"});
    const auto source = memory_loader({build(first), build(second)});
    std::vector<blacklist::blacklist_element> digests;
    source->get_hashes(digests);
    EXPECT_EQ(digests.size(), 4u);
    EXPECT_TRUE(std::is_sorted(digests.begin(), digests.end(), blacklist::less{}));
    std::set<std::int32_t> lengths;
    source->get_lengths(lengths);
    EXPECT_EQ(lengths, (std::set<std::int32_t>{7, 11}));

    const auto matcher = matcher_of({build(first), build(second)});
    for (const char* url : {"a.test/", "b.test/", "c.test/", "d.test/page"}) {
        EXPECT_TRUE(matcher->match(url).found) << url;
    }
}

// The look-up table is sized to the list: every listed text is found and
// none of its neighbours, for lists from one digest to more than 2^16.
TEST(hashed_list, every_listed_text_found_whatever_the_list_size)
{
    for (const std::size_t size : {1u, 2u, 3u, 5u, 64u, 1000u, 70000u}) {
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < size; ++i) {
            urls.push_back("site" + std::to_string(i) + ".test/");
        }
        const auto matcher = matcher_of({build(from_urls(urls))});
        // The step keeps large lists affordable: it is 1 up to size 64, 3 for 1000 and 141 for
        // 70000, which gives about 500 probes. The appended "page" shows a prefix match, and the
        // leading "x" shifts the text so that no listed prefix remains.
        for (std::size_t i = 0; i < size; i += 1 + size / 500) {
            EXPECT_TRUE(matcher->match(urls[i] + "page").found) << size << " " << urls[i];
            EXPECT_FALSE(matcher->match("x" + urls[i]).found) << size << " " << urls[i];
        }
        // The number after the last listed one is the nearest text that must be missing.
        EXPECT_FALSE(matcher->match("site" + std::to_string(size) + ".test/").found) << size;
    }
}

// Lists with shared lengths, asked in turn about URLs sharing prefixes of
// every size: each answer is the one a list alone gives.
TEST(hashed_list, lists_asked_in_turn_answer_alone)
{
    // The lists overlap on purpose. For "ab.cd/x1" the first answers with "ab.cd/x", the second
    // with "ab.cd/" and the third with "ab.c", so an answer carried over from another list would
    // show.
    const std::vector<std::vector<std::string>> listed = {
        {"ab.cd/x", "ab.ce/", "zz.test/q/r"}, {"ab.cd/", "zz.test/q", "ab.cd/x/"}, {"ab.c", "ab.ce/"}};
    std::vector<std::shared_ptr<blacklist::imatcher>> matchers;
    for (const auto& urls : listed) {
        matchers.push_back(matcher_of({build(from_urls(urls))}));
    }
    // Works out the expected digest by plain search, without a matcher. The set yields the lengths
    // in ascending order, so the first hit is the shortest listed prefix.
    const auto alone = [&](std::size_t list, const std::string& url) {
        std::set<std::size_t> lengths;
        for (const auto& text : listed[list]) {
            lengths.insert(text.size());
        }
        for (const auto l : lengths) {
            if (l <= url.size() &&
                std::find(listed[list].begin(), listed[list].end(), url.substr(0, l)) != listed[list].end()) {
                return blacklist::to_hex(sha256(url.substr(0, l)));
            }
        }
        return std::string();
    };
    const std::vector<std::string> urls = {"ab.cd/x1",  "ab.ce/x", "ab.cd/",    "ab.c",  "zz.test/q/r/s",
                                           "zz.test/q", "ab.cd/x", "ab.cd/x/y", "ab.cd", "zz.test/qq",
                                           "ab.ce/",    "",        "ab.cd/x/"};
    for (int round = 0; round < 3; ++round) {
        for (const auto& url : urls) {
            for (std::size_t m = 0; m < matchers.size(); ++m) {
                // Rotates the starting list: round 0 asks 0, 1, 2, round 1 asks 1, 2, 0 and round
                // 2 asks 2, 0, 1. Each list thus comes first once for every URL.
                const std::size_t list = (m + static_cast<std::size_t>(round)) % matchers.size();
                EXPECT_EQ(matchers[list]->match(url).digest, alone(list, url)) << list << " " << url;
            }
        }
    }
}

// Gives each test a fresh directory and removes it with its contents afterwards, so files left by
// one test cannot influence the next.
class hashed_list_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id separates test programs running at the same time, and the counter
        // separates the tests within one process.
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("hashed_list_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The error must come from get_loader itself, before a matcher exists, and must carry the path so
// that the bad entry can be found.
TEST_F(hashed_list_files, unopenable_file_is_named)
{
    const auto missing = (dir_ / "missing.dat").string();
    try {
        blacklist::loader_factory::get_loader({missing});
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "blacklist loader can not file " + missing);
    }
}

// Compares the C++ writer and reader with an independent Python implementation. The literal with
// \xBC is split because a following "c" would be read as another hex digit of the escape.
TEST_F(hashed_list_files, agrees_with_python_hashlib)
{
    // Texts of every kind of byte, including ones above 0x7F.
    const std::vector<std::string> urls = {
        "example.test/",
        "example.test/path?q=1",
        "xn--bcher-kva.test/",
        "b\xC3\xBC"
        "cher.test/\xFF\x80",
        "a",
        "a.test/a%20b",
        std::string(300, 'z'),
        "192.0.2.1/index.php",
    };
    // One text per line, so a text containing a line feed could not be used here.
    const auto list = dir_ / "urls.txt";
    std::string text;
    for (const auto& u : urls)
        text += u + "\n";
    lists_fixture::write_file(list, text);

    const auto python_file = dir_ / "python.dat";
    // HV_FIXTURES_DIR must expand to a string literal, since it is joined to its neighbours at
    // compile time. The single quotes keep paths with blanks in one piece in the shell.
    const std::string command = "python3 " HV_FIXTURES_DIR "/lists/hashed_list.py '" + python_file.string() +
                                "' < '" + list.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[4096];
    // fread returns 0 once the script has closed its output, which ends the loop.
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        printed.append(buffer, n);
    // pclose waits for the script to end, so python.dat is complete before it is read below. A
    // non-zero exit status stops the test.
    ASSERT_EQ(::pclose(pipe), 0) << printed;

    // The C++ writer and Python produce the same file.
    std::ifstream in(python_file, std::ios::binary);
    const std::string python_image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(python_image, build(from_urls(urls)));

    // The reader finds every text of the Python file; the answer carries
    // Python's digest of the shortest listed text the URL starts with.
    std::vector<std::pair<std::string, std::string>> listed; // (text, hex)
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        // The digest comes first and contains no blank, so the first blank always separates it
        // from the text.
        const auto blank = line.find(' ');
        listed.emplace_back(line.substr(blank + 1), line.substr(0, blank));
    }
    const auto matcher = blacklist::matcher_factory::get_matcher(
        blacklist::loader_factory::get_loader({python_file.string()}));
    std::size_t checked = 0;
    for (const auto& [url, hex] : listed) {
        // Listed texts can be prefixes of each other: "a" is a prefix of "a.test/a%20b", so that
        // URL must answer with the digest of "a". The pointer is set by the end of the loop,
        // because each text starts with itself.
        const std::pair<std::string, std::string>* shortest = nullptr;
        for (const auto& other : listed) {
            if (url.starts_with(other.first) && (!shortest || other.first.size() < shortest->first.size())) {
                shortest = &other;
            }
        }
        const auto outcome = matcher->match(url);
        EXPECT_TRUE(outcome.found) << url;
        EXPECT_EQ(outcome.digest, shortest->second) << url;
        ++checked;
    }
    // Without this count, a script that printed too few lines would leave the loop with little to
    // check and the test would still pass.
    EXPECT_EQ(checked, urls.size());
}

// One file with a bad length makes the whole load throw; no matcher is made from the remaining
// good file.
TEST_F(hashed_list_files, files_are_merged_in_path_order)
{
    lists_fixture::write_file(dir_ / "b.dat", build(from_urls({"b.test/"})));
    lists_fixture::write_file(dir_ / "a.dat", build(with_lengths({0})));
    // a.dat sorts first, so its bad length is reported even though b.dat is fine.
    try {
        blacklist::matcher_factory::get_matcher(
            blacklist::loader_factory::get_loader({(dir_ / "b.dat").string(), (dir_ / "a.dat").string()}));
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid file format length");
    }
}

// Records the answers of one matcher on the main thread, then lets eight threads ask the same
// matcher and compares.
TEST(hashed_list, concurrent_matches_give_the_single_threaded_answers)
{
    std::vector<std::string> listed;
    for (int i = 0; i < 500; ++i)
        listed.push_back("host" + std::to_string(i) + ".test/" + std::string(i % 40, 'p'));
    const auto matcher = matcher_of({build(from_urls(listed))});
    std::vector<std::string> urls;
    // Mixes hits and misses. Hosts 500 to 699 are not listed, and a listed host matches only if
    // the URL has enough "p"s: number 45 has 45 where 5 are needed, number 50 has none where 10
    // are needed.
    for (int i = 0; i < 2000; ++i)
        urls.push_back("host" + std::to_string(i % 700) + ".test/" + std::string(i % 50, 'p'));
    std::vector<blacklist::match_outcome> expected;
    for (const auto& u : urls)
        expected.push_back(matcher->match(u));

    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < urls.size(); ++k) {
                // Every thread covers all URLs but starts 251 further on than the one before, so
                // different URLs are looked up at the same moment.
                const std::size_t i = (k + static_cast<std::size_t>(t) * 251) % urls.size();
                if (!(matcher->match(urls[i]) == expected[i]))
                    ++mismatches;
            }
        });
    }
    // The threads use locals of this test by reference, so they must end before the count is read
    // and the locals go away.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
