/*
 * Tests Unzip on archives made on the spot with libzip. write_zip stores chosen names, contents
 * and Unix modes, including ones an ordinary tool would not write; Unzip then gets the archive, a
 * target folder and the list of names it may write. The tests check contents, modes on disk and,
 * for refused archives, that the tree holds nothing beyond what came before the bad entry.
 */
#include "hv_test/temp_dir.h"
#include "updater/log.h"
#include "updater/unpacker.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <zip.h>

namespace {

namespace fs = std::filesystem;

struct entry {
    std::string name;
    std::string data;
    // Holds file type and permissions together, in octal: 0100000 is a regular file, 040000 a
    // folder and 0120000 a symbolic link.
    mode_t mode = 0100644; // a folder when the name ends in "/"
};

// The ASSERT macros return without a value, so this function has to stay void.
void write_zip(const std::string& path, const std::vector<entry>& entries)
{
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr);
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.name.ends_with("/")) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The 0 leaves the bytes with the caller, and libzip reads them only in zip_close, so
            // the entries must stay alive and unchanged until then.
            zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        }
        ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
        // For Unix entries the mode sits in the upper 16 bits of the attributes: 0100644 is 0x81A4
        // and is stored as 0x81A40000.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every path under `root`, for comparing trees.
std::vector<std::string> tree(const fs::path& root)
{
    std::vector<std::string> paths;
    for (const auto& p : fs::recursive_directory_iterator(root))
        paths.push_back(fs::relative(p.path(), root).string());
    // The iterator gives no fixed order, so two trees can be compared only after sorting.
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct unzip : ::testing::Test {
    std::ostringstream log;
    hv_test::temp_dir dir;
    void SetUp() override { updater::SetLogStream(&log); }
    void TearDown() override { updater::SetLogStream(nullptr); }
};

TEST_F(unzip, writes_the_listed_files_and_their_folders)
{
    const auto zip = dir.file("a.zip");
    // The entry for "sub/" stands before the file in it, because Unzip needs the folder to be
    // there first.
    write_zip(zip, {{"list.txt", "one\n"}, {"sub/", "", 040755}, {"sub/deep.txt", "two\n", 0100640}});
    const auto dest = dir.path() / "set.download";
    ASSERT_FALSE(updater::Unzip(zip, dest.string(), {"list.txt", "sub/deep.txt"}));
    EXPECT_EQ(read(dest / "list.txt"), "one\n");
    EXPECT_EQ(read(dest / "sub" / "deep.txt"), "two\n");
    struct stat info {};
    ASSERT_EQ(::stat((dest / "sub" / "deep.txt").c_str(), &info), 0);
    // A usual umask of 022 takes nothing from 0640, so this test can leave the umask alone.
    EXPECT_EQ(info.st_mode & 07777, 0640u & ~0u);
}

TEST_F(unzip, archive_modes_lose_set_id_and_write_for_others)
{
    const auto zip = dir.file("a.zip");
    write_zip(zip, {{"tool", "#!/bin/sh\n", 0106777}, {"d/", "", 041777}, {"d/x", "x", 0100666}});
    const auto dest = dir.path() / "out";
    // With the umask at 0 the modes on disk are the ones Unzip chose; otherwise the umask could
    // hide a write bit that was let through. It belongs to the whole process, so it is put back
    // before an ASSERT can leave the test.
    const mode_t mask = ::umask(0);
    const auto error = updater::Unzip(zip, dest.string(), {"tool", "d/x"});
    ::umask(mask);
    ASSERT_FALSE(error) << error.message();
    struct stat info {};
    ASSERT_EQ(::stat((dest / "tool").c_str(), &info), 0);
    // From 06777 the set-user-id and set-group-id bits (06000) and write for others (0002) are
    // dropped, which leaves 0775.
    EXPECT_EQ(info.st_mode & 07777, 0775u);
    ASSERT_EQ(::stat((dest / "d").c_str(), &info), 0);
    // The folder loses its sticky bit (01000) as well as write for others.
    EXPECT_EQ(info.st_mode & 07777, 0775u);
    ASSERT_EQ(::stat((dest / "d" / "x").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
}

TEST_F(unzip, hostile_entries_write_nothing_outside_and_end_the_extraction)
{
    const struct {
        const char* label;
        entry hostile;
        std::string message;
    } rows[] = {
        {"climbs out", {"../x", "evil"}, "leaves the folder"},
        {"climbs out through a folder", {"sub/../../x", "evil"}, "leaves the folder"},
        {"absolute", {"/tmp/hv-unzip-absolute", "evil"}, "is not listed in the index"},
        {"not listed", {"extra.txt", "evil"}, "is not listed in the index"},
        {"replaces the index", {"current.xml", "<Vorquell/>"}, "is not listed in the index"},
        {"folder of nothing listed", {"other/", "", 040755}, "is not listed in the index"},
    };
    for (const auto& r : rows) {
        hv_test::temp_dir area;
        const auto dest = area.path() / "set" / "set.download";
        fs::create_directories(dest);
        // An index already in the target folder must survive, above all in the row that tries to
        // replace it.
        area.write("set/set.download/current.xml", "<index/>");
        const auto zip = area.file("hostile.zip");
        // after.txt is listed and harmless, so its absence afterwards shows that the extraction
        // ended at the hostile entry.
        write_zip(zip, {{"list.txt", "ok"}, r.hostile, {"after.txt", "late"}});
        // Taken once the archive is written, so that hostile.zip is part of both trees.
        const auto before = tree(area.path());
        const auto error = updater::Unzip(zip, dest.string(), {"list.txt", "after.txt"});
        ASSERT_TRUE(error) << r.label;
        EXPECT_NE(error.message().find(r.message), std::string::npos) << r.label << ": " << error.message();
        // Only the entry before the hostile one was written, inside the folder.
        auto expected = before;
        expected.push_back("set/set.download/list.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(area.path()), expected) << r.label;
        EXPECT_EQ(read(dest / "current.xml"), "<index/>") << r.label;
    }
    // This path lies outside the temporary area, where comparing trees would not notice it.
    EXPECT_FALSE(fs::exists("/tmp/hv-unzip-absolute"));
}

TEST_F(unzip, a_link_entry_becomes_a_file_holding_its_text)
{
    const auto zip = dir.file("a.zip");
    write_zip(zip, {{"list.txt", "/etc/passwd", 0120777}});
    const auto dest = dir.path() / "out";
    ASSERT_FALSE(updater::Unzip(zip, dest.string(), {"list.txt"}));
    // symlink_status does not follow links, so a link to an existing file would not pass for a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "list.txt")));
    EXPECT_EQ(read(dest / "list.txt"), "/etc/passwd");
}

TEST_F(unzip, a_file_before_its_folder_fails)
{
    const auto zip = dir.file("a.zip");
    // The archive has no entry for "sub/", and Unzip does not make the folder from the file's
    // name.
    write_zip(zip, {{"sub/deep.txt", "two"}});
    EXPECT_TRUE(updater::Unzip(zip, (dir.path() / "out").string(), {"sub/deep.txt"}));
    EXPECT_TRUE(updater::Unzip(dir.write("not.zip", "plain text"), (dir.path() / "out2").string(), {}));
}

} // namespace
