/*
 * Checks that the category and custom-list engines run from private copies of their source folders
 * and clean up after themselves. The fixture gives a test its own folder with an empty temp
 * inside; the wrappers put their copies into temp, so temp_entries shows whether something was
 * left behind. The first tests cover copy_dir and the folder names alone, the next ones the
 * wrappers' life from construction through lookups to removal, and the last one compares lookups
 * on eight threads with a serial run.
 */
#include "dat_writer.h"
#include "kernel_service/folder_copies.h"
#include "lists_writer.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The process id and the test's name go into the folder name, so tests running in parallel
// processes do not delete each other's files.
class folder_copies : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("hv-copies-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted earlier run with the same process id may have left; old copies in
        // temp would spoil the checks for an empty folder.
        fs::remove_all(dir);
        fs::create_directories(dir / "temp");
    }
    void TearDown() override { fs::remove_all(dir); }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Turns a failure into its text so it can be compared directly. "no error" means fn returned
    // normally, which is why tests that accept any failure text compare against it with EXPECT_NE.
    // Something thrown that is not a std::exception passes through and fails the test.
    static std::string error_of(const std::function<void()>& fn)
    {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    // Names of what is left in the temporary folder.
    std::set<std::string> temp_entries() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "temp"))
            names.insert(e.path().filename().string());
        return names;
    }

    // The two hosts get different single-bit masks, so a lookup that lands on the wrong record
    // shows up in the mask.
    std::string categories_db()
    {
        const auto path = (dir / "spool" / "categories" / "definitions.dat").string();
        fs::create_directories(dir / "spool" / "categories");
        catdb::write_file(path, catdb::build_image({{"casino.test", 0x4}, {"news.test", 0x10}}));
        return path;
    }

    fs::path dir;
};

TEST_F(folder_copies, copy_dir_is_flat_follows_links_and_refuses_what_it_must)
{
    write(dir / "src" / "a.txt", "alpha");
    write(dir / "src" / "sub" / "hidden.txt", "never copied");
    write(dir / "target.txt", "through a link");
    fs::create_symlink(dir / "target.txt", dir / "src" / "link.txt");
    // The source itself is reached through a link here, so both a linked folder and a linked file
    // inside it must be followed.
    fs::create_directory_symlink(dir / "src", dir / "src_link");

    hv::copy_dir(dir / "src_link", dir / "copy");
    std::set<std::string> copied;
    for (const auto& e : fs::directory_iterator(dir / "copy"))
        copied.insert(e.path().filename().string());
    // The missing "sub" shows that copying is flat: a sub-folder is left out without an error.
    EXPECT_EQ(copied, (std::set<std::string>{"a.txt", "link.txt"}));
    EXPECT_FALSE(fs::is_symlink(dir / "copy" / "link.txt"));
    std::ifstream linked(dir / "copy" / "link.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(linked), {}), "through a link");

    EXPECT_EQ(error_of([&] { hv::copy_dir(dir / "absent", dir / "c2"); }),
              "source either does not exist or is not a folder");
    EXPECT_EQ(error_of([&] { hv::copy_dir(dir / "target.txt", dir / "c2"); }),
              "source either does not exist or is not a folder");
    EXPECT_EQ(error_of([&] { hv::copy_dir(dir / "src", dir / "copy"); }),
              "destination folder already exists");
    // A plain file at the destination counts as existing too, and gives the same message as a
    // folder.
    EXPECT_EQ(error_of([&] { hv::copy_dir(dir / "src", dir / "target.txt"); }),
              "destination folder already exists");
    // The source is checked before anything is created, so the two refused sources above leave no
    // empty destination.
    EXPECT_FALSE(fs::exists(dir / "c2"));
}

TEST_F(folder_copies, names_are_fresh_version_4_uuids)
{
    // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant bits; the other digits are free.
    const std::regex form("categories_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto name = hv::unique_folder_name("categories_");
        EXPECT_TRUE(std::regex_match(name, form)) << name;
        seen.insert(name);
    }
    // The set drops duplicates, so a single repeated name among the hundred would make it smaller
    // than 100.
    EXPECT_EQ(seen.size(), 100u);
}

TEST_F(folder_copies, category_database_served_from_a_copy_that_goes_with_the_wrapper)
{
    const auto source = categories_db();
    write(dir / "spool" / "categories" / "sub" / "x", "sub-folders stay behind");
    auto wrapper = std::make_shared<hv::categories_wrapper>((dir / "temp").string(), source);
    const fs::path copy = wrapper->copy_folder();
    EXPECT_EQ(copy.parent_path(), dir / "temp");
    EXPECT_TRUE(fs::exists(copy / "definitions.dat"));
    EXPECT_FALSE(fs::exists(copy / "sub"));

    // The source may change under a running engine.
    fs::remove(source);
    EXPECT_EQ(wrapper->analyze("casino.test").mask, 0x4u);
    // The database holds news.test alone; the www name is answered from its parent domain.
    EXPECT_EQ(wrapper->analyze("www.news.test").mask, 0x10u);
    EXPECT_EQ(wrapper->analyze("other.test").found, 0u);

    // This is the last reference, so the wrapper is destroyed here and must take its copy with it.
    wrapper.reset();
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(folder_copies, a_failed_construction_leaves_no_copy)
{
    const auto temp = (dir / "temp").string();
    // A folder without the database: the wrapper's own message, with the copy's path.
    fs::create_directories(dir / "empty");
    const std::string missing =
        error_of([&] { hv::categories_wrapper(temp, (dir / "empty" / "definitions.dat").string()); });
    // The copy's name is random, so the pattern accepts any 36 characters of hex digits and
    // hyphens: 32 digits and 4 hyphens make one UUID.
    EXPECT_TRUE(std::regex_match(
        missing, std::regex("domains_wrapper - cannot file does not exist or is not accessible, " +
                            (dir / "temp").string() + "/categories_[-0-9a-f]{36}/definitions\\.dat")))
        << missing;
    // A database the engine refuses.
    write(dir / "bad" / "definitions.dat", "not a category database");
    EXPECT_NE(error_of([&] { hv::categories_wrapper(temp, (dir / "bad" / "definitions.dat").string()); }),
              "no error");
    // No source folder at all.
    EXPECT_EQ(error_of([&] { hv::categories_wrapper(temp, (dir / "absent" / "definitions.dat").string()); }),
              "source either does not exist or is not a folder");
    // Two custom folders with the same last component.
    lists_fixture::write_custom_lists(dir / "one", {{"games", "a.test\n"}});
    lists_fixture::write_custom_lists(dir / "two", {{"games", "b.test\n"}});
    EXPECT_EQ(
        error_of([&] {
            // Copies are named after the last path component, so both folders aim at "games" and
            // the second one meets copy_dir's destination check. By then one copy is already in
            // place, so the clean-up has to cover a half-finished construction.
            hv::custom_wrapper(temp, {(dir / "one" / "games").string(), (dir / "two" / "games").string()});
        }),
        "destination folder already exists");
    // A list the engine refuses (a folder where the list file should be).
    fs::create_directories(dir / "broken" / "domains");
    EXPECT_NE(error_of([&] { hv::custom_wrapper(temp, {(dir / "broken").string()}); }), "no error");

    // One check at the end covers all the failed constructions above, since a folder left by any
    // of them would still be here.
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(folder_copies, custom_lists_served_from_copies_that_go_with_the_wrapper)
{
    const auto folders = lists_fixture::write_custom_lists(
        dir / "custom", {{"games", "play.test\n"}, {"shops", "buy.test\nshop.test\n"}});
    auto wrapper = std::make_shared<hv::custom_wrapper>((dir / "temp").string(), folders);
    const fs::path base = wrapper->copy_folder();
    EXPECT_TRUE(fs::exists(base / "games" / "domains"));
    EXPECT_TRUE(fs::exists(base / "shops" / "domains"));
    // With the sources gone, the answers below can come from the copies or from memory, but not
    // from the original lists.
    fs::remove_all(dir / "custom");

    EXPECT_EQ(wrapper->analyze("www.play.test").result.category, "games");
    EXPECT_EQ(wrapper->analyze("shop.test").result.category, "shops");
    EXPECT_EQ(wrapper->analyze("none.test").found, 0u);
    wrapper.reset();
    EXPECT_TRUE(temp_entries().empty());
}

// Neither wrapper locks: lookups from many threads must give the answers of one.
TEST_F(folder_copies, concurrent_lookups_give_the_single_threaded_answers)
{
    // Host i gets bit i % 50, so host53 has bit 3 and neighbours differ; a mixed-up answer is
    // therefore visible. The custom list takes every third host, 667 of the 2000.
    std::vector<catdb::record> records;
    std::string list;
    for (int i = 0; i < 2000; ++i) {
        records.push_back({"host" + std::to_string(i) + ".test", std::uint64_t{1} << (i % 50)});
        if (i % 3 == 0)
            list += "host" + std::to_string(i) + ".test\n";
    }
    fs::create_directories(dir / "cat");
    catdb::write_file((dir / "cat" / "definitions.dat").string(), catdb::build_image(records));
    const auto folders = lists_fixture::write_custom_lists(dir / "custom", {{"thirds", list}});
    const hv::categories_wrapper categories((dir / "temp").string(),
                                            (dir / "cat" / "definitions.dat").string());
    const hv::custom_wrapper custom((dir / "temp").string(), folders);

    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back((i % 2 ? "www.host" : "host") + std::to_string(i) + ".test");
    auto answers = [&] {
        std::vector<std::pair<categories::dat::answer, domains::txt::verdict>> out;
        for (const auto& n : names)
            out.emplace_back(categories.analyze(n), custom.analyze(n));
        return out;
    };
    // Computed before the first thread starts; from then on the threads just read it, so it needs
    // no lock.
    const auto expected = answers();
    std::vector<std::thread> threads;
    // One byte per thread: the bits of a vector<bool> share words, so its
    // elements cannot be written from several threads.
    std::vector<char> same(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { same[t] = answers() == expected; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(same, std::vector<char>(8, 1));
}

} // namespace
