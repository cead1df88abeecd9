/*
 * Exercises CopyDir, CopyFile and Decompress on real files in a temporary folder made anew for
 * each test. The functions return an error that is false on success, so ASSERT_FALSE means the
 * call worked. Contents and permission bits are then read back from the disk.
 */
#include "common/tree.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <hv_test/temp_dir.h>
#include <hv_test/zip_writer.h>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that cannot be opened, so a missing file fails a comparison
// with expected text.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask keeps the set-id and sticky bits along with the permissions, so a set-id bit left on a
// file would show.
mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

common::Logger& quiet_log()
{
    static common::Logger log("tree-test");
    return log;
}

TEST(CopyDir, CopiesTheTreeAndRefusesAnExistingDestination)
{
    hv_test::temp_dir dir;
    dir.write("src/a.txt", "A");
    dir.write("src/sub/b.txt", "B");
    // A mode unlike the usual default shows that the copy takes the folder's mode from the source.
    fs::permissions(dir.path() / "src/sub", fs::perms(0750));
    ASSERT_FALSE(common::CopyDir(dir.file("src"), dir.file("dst/")));
    EXPECT_EQ(read(dir.path() / "dst/a.txt"), "A");
    EXPECT_EQ(read(dir.path() / "dst/sub/b.txt"), "B");
    EXPECT_EQ(mode_of(dir.path() / "dst/sub"), 0750u);

    // Even an empty existing folder is refused, and nothing may be written into it.
    fs::create_directories(dir.path() / "taken");
    EXPECT_EQ(common::CopyDir(dir.file("src"), dir.file("taken")).message(), "Destination already exists");
    EXPECT_TRUE(fs::is_empty(dir.path() / "taken"));
    EXPECT_EQ(common::CopyDir(dir.file("src/a.txt"), dir.file("x")).message(), "Source is not a directory");
}

TEST(CopyFile, LinksOrCopiesAndRefusesFolders)
{
    hv_test::temp_dir dir;
    const auto a = dir.write("a", "new");
    // Copying a file onto itself must succeed and must not empty it.
    EXPECT_FALSE(common::CopyFile(a, a));
    EXPECT_EQ(read(a), "new");
    // The old content is longer than the new, so a copy that did not truncate would leave a tail
    // behind.
    const auto b = dir.write("b", "old and longer");
    ASSERT_FALSE(common::CopyFile(a, b));
    EXPECT_EQ(read(b), "new");
    fs::create_directories(dir.path() / "folder");
    EXPECT_EQ(common::CopyFile(dir.file("folder"), dir.file("c")).message(),
              "Cannot copy non-regular source file folder (\"drwxr-xr-x\")");
}

TEST(Decompress, WritesEntriesWithMaskedModesAndMakesMissingFolders)
{
    hv_test::temp_dir dir;
    const auto zip = dir.file("a.zip");
    // The set-id bit and write access for group and others are removed, while read access for
    // everyone is added: 04777 and 0777 become 0755, and 0700 becomes 0744. No entry exists for
    // the folders deep and deep/er, so they have to be made on the way.
    hv_test::write_zip(zip, {{"deep/er/file.txt", "content", 0644},
                             {"setid", "x", 04777},
                             {"tool.sh", "#!/bin/sh\n", 0700},
                             {"open/", "", 0777}});
    ASSERT_FALSE(common::Decompress(zip, dir.file("out"), quiet_log()));
    EXPECT_EQ(read(dir.path() / "out/deep/er/file.txt"), "content");
    EXPECT_EQ(mode_of(dir.path() / "out/setid"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "out/tool.sh"), 0744u);
    EXPECT_EQ(mode_of(dir.path() / "out/deep/er/file.txt"), 0644u);
    EXPECT_EQ(mode_of(dir.path() / "out/open"), 0755u);
}

TEST(Decompress, RefusesEntriesOutsideTheFolderAndBadArchives)
{
    hv_test::temp_dir dir;
    const auto zip = dir.file("climb.zip");
    // The climbing entry sits between two good ones: the first is written and stays, and
    // extraction stops before the third.
    hv_test::write_zip(zip, {{"first.txt", "1"}, {"../escaped.txt", "x"}, {"after.txt", "2"}});
    const auto error = common::Decompress(zip, dir.file("out"), quiet_log());
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find("../escaped.txt"), std::string::npos) << error.message();
    EXPECT_TRUE(fs::exists(dir.path() / "out/first.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "out/after.txt"));

    const auto not_zip = dir.write("garbage.zip", "this is no archive");
    // An unreadable archive is refused before the destination folder is made.
    EXPECT_TRUE(common::Decompress(not_zip, dir.file("never"), quiet_log()));
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

} // namespace
