/*
 * Pins the path, folder, file-opening, name and settings helpers, mostly against a real file
 * system. The Folder fixture gives each of its tests an empty folder and removes it afterwards, so
 * tests may reuse file names. Tests of modes change the process-wide umask around a single call
 * and restore it before the first check, so a failed check cannot leave it changed for the tests
 * that follow.
 */
#include "common/files.h"
#include "common/normalizer.h"
#include "common/system_settings.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Folder : public testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("common-files-" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Keeps the set-id and sticky bits, so a comparison with 0755 also shows that none of them is
    // set.
    static mode_t mode_of(const fs::path& path)
    {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    fs::path root;
};

TEST(CleanPath, GivesTheShortestLexicalForm)
{
    // A .. removes the name before it; with none left it stays in a relative path and vanishes at
    // the root. So a/../../b gives ../b, but /../x gives /x.
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"/", "/"},
        {"a/b", "a/b"},
        {"a//b///c/", "a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"a/b/../c", "a/c"},
        {"a/../../b", "../b"},
        {"../../x", "../../x"},
        {"/../x", "/x"},
        {"/a/b/../../..", "/"},
        {"a/..", "."},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(common::CleanPath(input), expected) << input;
}

TEST_F(Folder, MakeDirectoryIfNotExistsMakesEveryLevelOnceWithMode0755)
{
    // Under umask 077 a plain mkdir would leave at most 0700, so 0755 on both levels shows that
    // the umask does not decide the mode.
    const mode_t old_mask = ::umask(077);
    const auto made = common::MakeDirectoryIfNotExists(root.string() + "//reports/", "job/./data");
    ::umask(old_mask);
    EXPECT_EQ(made.value, root.string() + "/reports/job/data");
    EXPECT_FALSE(made.error) << made.error.message();
    EXPECT_TRUE(fs::is_directory(root / "reports" / "job" / "data"));
    EXPECT_EQ(mode_of(root / "reports"), 0755u);
    EXPECT_EQ(mode_of(root / "reports" / "job" / "data"), 0755u);

    // The whole tree is in place by now, and that must count as success with the same path.
    const auto again = common::MakeDirectoryIfNotExists(root.string() + "/reports", "job/data");
    EXPECT_EQ(again.value, made.value);
    EXPECT_FALSE(again.error);
}

TEST_F(Folder, MakeDirectoryIfNotExistsNamesAPlainFileInTheWay)
{
    std::ofstream(root / "data") << "x";
    const auto result = common::MakeDirectoryIfNotExists(root.string(), "data");
    EXPECT_EQ(result.value, root.string() + "/data");
    EXPECT_EQ(result.error.message(), "data is not a directory.");

    // A file standing where a parent should be is a failed look-up, with the path still returned.
    const auto below = common::MakeDirectoryIfNotExists(root.string(), "data/sub");
    EXPECT_EQ(below.value, root.string() + "/data/sub");
    EXPECT_NE(below.error.message().find("Not a directory"), std::string::npos) << below.error.message();
}

TEST_F(Folder, ReadDirAndByTimeOrderOldestFirstByNanoseconds)
{
    // a and c share second 100 and differ only in nanoseconds, 5 against 900, so comparing whole
    // seconds could not order them; d lies one nanosecond before second 100.
    const std::pair<const char*, timespec> files[] = {
        {"c", {100, 900}}, {"a", {100, 5}}, {"d", {99, 999999999}}, {"b", {101, 0}}};
    for (const auto& [name, when] : files) {
        // The temporary stream closes at the end of this statement, so its write cannot disturb
        // the time set below.
        std::ofstream(root / name) << name;
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, 0), 0);
    }
    fs::create_directory(root / "folder");
    auto listed = common::ReadDir(root.string());
    ASSERT_FALSE(listed.error);
    // Four files and the folder: the . and .. entries are not listed.
    ASSERT_EQ(listed.value.size(), 5u);

    std::erase_if(listed.value, [](const common::FileInfo& info) { return info.IsDir; });
    common::SortByTime(listed.value);
    std::vector<std::string> order;
    for (const auto& info : listed.value)
        order.push_back(info.Name);
    EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "c", "b"}));

    // ByTime works on the caller's vector, so after Swap the list itself begins with b. Indexes 1
    // and 2 are a and c, the pair within one second.
    common::ByTime by_time(listed.value);
    EXPECT_EQ(by_time.Len(), 4u);
    EXPECT_TRUE(by_time.Less(1, 2));
    EXPECT_FALSE(by_time.Less(2, 1));
    by_time.Swap(0, 3);
    EXPECT_EQ(listed.value[0].Name, "b");

    EXPECT_TRUE(common::ReadDir((root / "missing").string()).error);
}

TEST_F(Folder, OpenForWritingGivesNewFilesAnExactModeAndKeepsExistingOnes)
{
    // With the umask out of the way, extra permission bits in the new file would show.
    const mode_t old_mask = ::umask(0);
    auto created = common::OpenForWriting((root / "new.log").string(), 0640, false);
    ::umask(old_mask);
    ASSERT_FALSE(created.error);
    ::close(created.value);
    EXPECT_EQ(mode_of(root / "new.log"), 0640u);

    // The 8 bytes of the old text plus one give 9, and the mode stays 0600 although 0640 is
    // passed.
    std::ofstream(root / "old.log") << "previous";
    fs::permissions(root / "old.log", fs::perms(0600));
    auto appended = common::OpenForWriting((root / "old.log").string(), 0640, true);
    ASSERT_FALSE(appended.error);
    ASSERT_EQ(::write(appended.value, "+", 1), 1);
    ::close(appended.value);
    EXPECT_EQ(mode_of(root / "old.log"), 0600u);
    EXPECT_EQ(fs::file_size(root / "old.log"), 9u);

    auto missing = common::OpenForWriting((root / "no" / "x.log").string(), 0640, false);
    EXPECT_EQ(missing.error.message(),
              "open " + (root / "no" / "x.log").string() + ": No such file or directory");
}

TEST(Normalizer, StoresTheUserPartOnlyWhenNormalising)
{
    // The cut is at the first @, so a@b@c gives a, and @host gives an empty name. Empty input
    // turns into - in both modes, but a name that the cut leaves empty does not.
    const struct {
        const char* name;
        const char* plain;
        const char* normalised;
    } cases[] = {
        {"", "-", "-"},
        {"-", "-", "-"},
        {"alice", "alice", "alice"},
        {"alice@EXAMPLE.ORG", "alice@EXAMPLE.ORG", "alice"},
        {"a@b@c", "a@b@c", "a"},
        {"@host", "@host", ""},
        {"DOMAIN\\Bob@realm", "DOMAIN\\Bob@realm", "DOMAIN\\Bob"},
    };
    const common::Normalizer off(false);
    const common::Normalizer on(true);
    for (const auto& c : cases) {
        EXPECT_EQ(off.Normalize(c.name), c.plain) << c.name;
        EXPECT_EQ(on.Normalize(c.name), c.normalised) << c.name;
    }
}

TEST_F(Folder, SystemSettingsFallBackOnlyWhenTheFirstPathIsMissing)
{
    std::ofstream(root / "present") << "";
    EXPECT_EQ(common::FirstUnlessMissing((root / "present").string(), "/fallback"),
              (root / "present").string());
    EXPECT_EQ(common::FirstUnlessMissing((root / "absent").string(), "/fallback"), "/fallback");
    // A look-up that fails for another reason keeps the first path.
    const auto through_file = (root / "present" / "sudo").string();
    // present is a plain file, so stat fails with ENOTDIR here, not ENOENT.
    EXPECT_EQ(common::FirstUnlessMissing(through_file, "/fallback"), through_file);

    // The outcome depends on the machine that runs the test, so either path is accepted.
    const auto settings = common::NewSystemSettings();
    EXPECT_TRUE(settings.SudoPath == "/usr/bin/sudo" || settings.SudoPath == "/usr/local/bin/sudo");
    EXPECT_TRUE(settings.SquidLogDir == "/var/log/squid" || settings.SquidLogDir == "/var/squid/logs");
}

} // namespace
