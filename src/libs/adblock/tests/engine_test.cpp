/*
 * Runs the blocking engine on list files from end to end, from construction to the answer for a
 * request. The wrapper factory copies the configured lists into a uniquely named folder under the
 * given temporary path, and the engine reads those copies until it is destroyed. An answer is a
 * pair of list name and filter text, and an empty pair means the request is let through. The tests
 * also pin the order of the lists, the role of exceptions, and what remains on disk when
 * construction fails.
 */
#include "adblock/engine.h"
#include "list_helpers.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

namespace fs = std::filesystem;
using adblock_test::temp_dir;

// The host is derived from the message itself, so url and referer must be set before parse_domains
// is called.
zradb::http_message request(const std::string& url, const std::string& referer = "")
{
    zradb::http_message m;
    m.url = url;
    m.referer = referer;
    m.host = zradb::item_factory().parse_domains(m).first;
    return m;
}

// The order of a directory listing is unspecified, so callers rely on the number of entries or on
// a single one.
std::vector<fs::path> entries_of(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        found.push_back(e.path());
    return found;
}

TEST(engine, temporary_copy_lives_as_long_as_the_engine)
{
    temp_dir lists, temp;
    auto path = lists.write("ads.txt", "||ads.example.test^\n");
    auto engine = zradb::engine_wrapper_factory::get_instance(temp.path().string(), "adblock_", {path});
    auto made = entries_of(temp.path());
    ASSERT_EQ(made.size(), 1u);
    // The name is the given prefix plus a random UUID of version 4: the third group starts with 4
    // and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        made[0].filename().string(),
        std::regex("adblock_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The copy is what is read: the downloaded list may change meanwhile.
    lists.write("ads.txt", "||other.example.test^\n");
    EXPECT_EQ(engine->analyze(request("http://ads.example.test/x")),
              zradb::engine_answer("ads.txt", "||ads.example.test^"));
    // Destroying the engine must remove the folder together with the copies in it.
    engine.reset();
    EXPECT_TRUE(entries_of(temp.path()).empty());
}

TEST(engine, exceptions_are_asked_only_after_a_block)
{
    temp_dir lists, temp;
    auto path =
        lists.write("ads.txt", "||ads.example.test^\n@@||ads.example.test/ok/\n@@/only-excepted/\n"
                               "/a-filter-text-of-seventy-bytes-that-goes-on-and-on-and-on-for-a-whil/\n");
    auto engine = zradb::engine_wrapper_factory::get_instance(temp.path().string(), "adblock_", {path});
    // The address meets both the block and the exception, and the exception wins.
    EXPECT_EQ(engine->analyze(request("http://ads.example.test/ok/x")), zradb::engine_answer());
    // No blocking filter meets this address, so its exception has nothing to lift and the answer
    // is the same empty pair.
    EXPECT_EQ(engine->analyze(request("http://site.test/only-excepted/")), zradb::engine_answer());
    EXPECT_EQ(engine->analyze(request("http://ads.example.test/no")).second, "||ads.example.test^");
    const std::string long_filter = "/a-filter-text-of-seventy-bytes-that-goes-on-and-on-and-on-for-a-whil/";
    ASSERT_EQ(long_filter.size(), 70u);
    auto answer = engine->analyze(request("http://site.test" + long_filter));
    // The reported text is cut to 64 bytes, while matching still uses the full 70-byte filter.
    EXPECT_EQ(answer.second, long_filter.substr(0, 64));
}

TEST(engine, lists_are_asked_in_path_order_and_all_configured_files_load)
{
    temp_dir one, two, temp;
    auto a = one.write("a.txt", "/banner/\n");
    auto b = one.write("b.txt", "/banner/\n/popup/\n");
    one.write("unlisted.txt", "/unlisted/\n");
    // Same file name in another folder: loaded too, not replaced by one.b.txt.
    auto other_b = two.write("b.txt", "/other/\n");
    // The absent file lies in a folder that exists, so it is passed over; an absent folder makes
    // construction throw, as the next test shows.
    auto engine = zradb::engine_wrapper_factory::get_instance(
        temp.path().string(), "privacy_", {b, a, other_b, (one.path() / "absent.txt").string()});
    // Both a.txt and b.txt hold /banner/; a.txt answers although b.txt was passed first.
    EXPECT_EQ(engine->analyze(request("http://x.test/banner/")).first, "a.txt");
    EXPECT_EQ(engine->analyze(request("http://x.test/popup/")).first, "b.txt");
    EXPECT_EQ(engine->analyze(request("http://x.test/other/")), zradb::engine_answer("b.txt", "/other/"));
    // A list lying beside the configured ones must not be picked up from their folder.
    EXPECT_EQ(engine->analyze(request("http://x.test/unlisted/")), zradb::engine_answer());
}

TEST(engine, construction_failures_leave_nothing_behind)
{
    temp_dir temp;
    try {
        zradb::engine_wrapper_factory::get_instance(temp.path().string(), "adblock_",
                                                    {"/absent-folder/list.txt"});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "source either does not exist or is not a folder");
    }
    // A copy that fails (its path grows past the system's limit) takes the
    // half-made folder with it.
    temp_dir lists;
    // The name has 254 bytes, short enough to be created in an ordinary folder.
    auto list = lists.write(std::string(250, 'f') + ".txt", "/banner/\n");
    fs::path deep = temp.path();
    // The loop ends with a path of 3800 to 4000 bytes. The engine's folder adds 45, at most 4045,
    // and still fits under Linux's limit of 4096; a file name of 254 bytes with its slash brings
    // at least 4100, so the folder can be made but the copy fails.
    while (deep.string().size() < 3800)
        deep /= std::string(200, 'd');
    fs::create_directories(deep);
    EXPECT_THROW(zradb::engine_wrapper_factory::get_instance(deep.string(), "adblock_", {list}),
                 fs::filesystem_error);
    EXPECT_TRUE(entries_of(deep).empty());
    // A temporary folder that does not exist.
    fs::path missing = temp.path() / "missing";
    EXPECT_THROW(zradb::engine_wrapper_factory::get_instance(missing.string(), "adblock_",
                                                             {HV_FIXTURES_DIR "/adblock/ads.txt"}),
                 std::exception);
    // The engine must not create the missing parent folder on its way to failing.
    EXPECT_FALSE(fs::exists(missing));
}

TEST(engine, a_list_that_is_not_text_fails_with_its_file_name)
{
    std::string random;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        random.push_back(static_cast<char>(state >> 24));
    }
    const std::string good = "[Adblock Plus 2.0]\n! comment\n||ads.example.test^\n##.banner\n";
    // A single NUL byte refuses a list, while a few other stray bytes among good lines are
    // accepted. The NUL row passes its length, 6, since a plain literal would end at the NUL.
    const struct {
        const char* name;
        std::string content;
        bool accepted;
    } rows[] = {
        {"a list", good, true},
        {"an empty file", "", true},
        {"UTF-8 and a few stray bytes", good + "/caf\xc3\xa9/\n/\xe9t\xe9/\n/x\x01y/\n", true},
        {"random bytes", random, false},
        {"one NUL byte", good + std::string("/a\0b/\n", 6), false},
        {"mostly control bytes", "/a/\n\x01\x02\n\x03\n\x7f\x7f\n", false},
        {"mostly malformed UTF-8", "/a/\n\xff\xfe\n\xc3\n\xe9t\xe9\n", false},
    };
    for (const auto& row : rows) {
        temp_dir lists, temp;
        const auto path = lists.write("easylist.txt", row.content);
        try {
            // The engine is a temporary and is destroyed at the end of this statement, so a row
            // counts as accepted once construction returns.
            zradb::engine_wrapper_factory::get_instance(temp.path().string(), "adblock_", {path});
            EXPECT_TRUE(row.accepted) << row.name;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(row.accepted) << row.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), "zradb::engine - list file is not text: " + path) << row.name;
        }
        // Refused rows must leave the temporary folder empty; accepted rows are not held to it
        // here.
        EXPECT_TRUE(entries_of(temp.path()).empty() || row.accepted) << row.name;
    }
}

TEST(engine, unreadable_copy_blocks_nothing)
{
    temp_dir temp;
    // engine_factory takes loaders directly and so bypasses the copying and the checks of the
    // wrapper; the logger takes the loader's messages.
    auto engine = zradb::engine_factory::get_instance({zradb::loader_factory::get_loader(
        "/absent/list.txt", std::make_shared<adblock_test::recording_logger>())});
    EXPECT_EQ(engine->analyze(request("http://ads.example.test/")), zradb::engine_answer());
    // An engine without lists is valid and lets the request through.
    EXPECT_EQ(zradb::engine_factory::get_instance({})->analyze(request("http://a.test/")),
              zradb::engine_answer());
}

} // namespace
