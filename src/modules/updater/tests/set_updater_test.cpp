/*
 * Tests how Updater puts a downloaded set into place and when NeedsUpdate asks for an update. The
 * fixture makes an ad-block updater over a temporary folder; its tests lay out files below
 * var/spool, call Deploy and read the folders back. The last test stands apart and calls
 * NeedsUpdate on subscriptions built by hand.
 */
#include "hv_test/temp_dir.h"
#include "updater/log.h"
#include "updater/set_updater.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text, so a comparison with expected content
// fails.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Updater's constructor takes a validator, but Deploy is expected to need none, so a call returns
// an error.
class never_called final : public updater::Validator {
public:
    common::Error Validate(const std::string&) const override { return common::Error("not expected"); }
};

// Members are destroyed in reverse order, so the updater goes before the folder and the log.
struct deploy : ::testing::Test {
    std::ostringstream log;
    hv_test::temp_dir root;
    updater::Config config;
    std::unique_ptr<updater::Updater> set;

    void SetUp() override
    {
        updater::SetLogStream(&log);
        config.Folders = common::Folders{root.file("bin"), root.file("etc"), root.file("var"), "linux"};
        // Names under .invalid do not resolve, so no test can reach a real server.
        config.Host = "defs.invalid";
        // Just the parent folder is made here; which of the set's folders exist is up to each
        // test.
        fs::create_directories(root.path() / "var" / "spool");
        set = std::make_unique<updater::Updater>(config, updater::SetKind::AdBlock,
                                                 std::make_shared<const updater::Service>(config),
                                                 std::make_unique<never_called>());
    }
    void TearDown() override { updater::SetLogStream(nullptr); }

    void write(const std::string& relative, const std::string& text)
    {
        root.write("var/spool/" + relative, text);
    }
};

TEST_F(deploy, a_first_installation_needs_no_backup)
{
    write("adblock.download/easylist.txt", "new");
    const auto error = set->Deploy();
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(read(set->DataDir() + "/easylist.txt"), "new");
    EXPECT_FALSE(fs::exists(set->TempDir()));
    EXPECT_FALSE(fs::exists(set->BakDir()));
}

// Three generations meet here: "zeroth" in the backup, "first" installed and "second" downloaded.
// Afterwards "second" is installed, "first" is the backup and "zeroth" is gone, while the
// installed custom.txt wins over the one from the archive.
TEST_F(deploy, keeps_one_backup_and_carries_custom_txt)
{
    write("adblock/easylist.txt", "first");
    write("adblock/custom.txt", "mine");
    write("adblock.bak/easylist.txt", "zeroth");
    write("adblock.download/easylist.txt", "second");
    write("adblock.download/custom.txt", "from the archive");
    ASSERT_FALSE(set->Deploy());
    EXPECT_EQ(read(set->DataDir() + "/easylist.txt"), "second");
    EXPECT_EQ(read(set->DataDir() + "/custom.txt"), "mine");
    EXPECT_EQ(read(set->BakDir() + "/easylist.txt"), "first");
    EXPECT_FALSE(fs::exists(set->TempDir()));
}

// The first rename has already moved the installed set to the backup folder, so the set must be
// moved back from there, leaving no backup.
TEST_F(deploy, a_failed_second_rename_puts_the_backup_back_at_once)
{
    write("adblock/easylist.txt", "installed");
    // No download folder: the second rename fails.
    const auto error = set->Deploy();
    ASSERT_TRUE(error);
    EXPECT_EQ(read(set->DataDir() + "/easylist.txt"), "installed");
    EXPECT_FALSE(fs::exists(set->BakDir()));
    EXPECT_NE(
        log.str().find("PANIC CRITICAL: Cannot rename " + set->TempDir() + " directory to " + set->DataDir()),
        std::string::npos);
}

TEST(needs_update, decides_by_force_presence_validity_and_date)
{
    std::ostringstream log;
    updater::SetLogStream(&log);
    hv_test::temp_dir dir;
    dir.write("a.txt", "hello\n");
    const std::string md5 = "B1946AC92492D2347C6235B4D2611184";
    // NeedsUpdate is given no folder, so this path is what ties a.txt to the temporary folder.
    updater::Subscriptions installed{dir.file("current.xml"), "7", 100, {{"a.txt", md5}}};
    updater::Subscriptions remote{"remote.xml", "7", 100, {{"a.txt", md5}}};
    // Equal dates and a matching checksum give the one case without an update; each later call
    // changes a single thing.
    EXPECT_FALSE(updater::NeedsUpdate(false, remote, installed));
    EXPECT_TRUE(updater::NeedsUpdate(true, remote, installed));
    EXPECT_TRUE(updater::NeedsUpdate(false, remote, std::nullopt));
    remote.CreationDate = 99; // older counts too
    EXPECT_TRUE(updater::NeedsUpdate(false, remote, installed));
    // With the dates equal again, only the edited file can be the reason for the update.
    remote.CreationDate = 100;
    dir.write("a.txt", "edited by hand\n");
    EXPECT_TRUE(updater::NeedsUpdate(false, remote, installed));
    const std::string text = log.str();
    for (const char* line :
         {"Locally installed definition files are up-to-date, no need to update.",
          "Need to update as 'force' flag is set", "Need to update as existing subscriptions file is invaid",
          "Locally installed definition files are out-of-date, need to update",
          "Need to update as current definition files are invalid",
          "Local definition files timestamp is 100 ("})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    updater::SetLogStream(nullptr);
}

} // namespace
