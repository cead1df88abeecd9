/*
 * Tests the daemon's Unix helpers: reading the log level from the settings file, clearing engine
 * folders, the signal flags and one turn of the main loop. The file tests build their input in a
 * temporary folder and check the returned level or what is left on disk. The signal and loop tests
 * share the process-wide flags g_should_reload and g_should_stop, so each sets both before it
 * starts and leaves reload set and stop clear at the end.
 */
#include "hv_test/temp_dir.h"
#include "hvicapd/daemon_unix.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using hv_test::temp_dir;

void write_file(const fs::path& path, const std::string& text)
{
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // caller reads it; an existing file is truncated.
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(read_logging, textual_scan_of_the_settings_file)
{
    using zrlog::severity_level;
    struct row {
        std::string text;
        severity_level expected;
    };
    // Long enough to bring a row to either side of the 4096-byte limit that the last two rows
    // test.
    const std::string padding(4096, ' ');
    // Info is the expected answer whenever no level is recognised, so the accepted rows use 0, 2
    // and 3, whose levels differ from it. The opening text up to the comma is 19 bytes long: with
    // 4077 blanks the file has 4096 bytes and gives error, with 4078 it has 4097 and gives info.
    const row rows[] = {
        {"{\"icap_logging\": 3,\n\"x\": 1}", severity_level::error},
        {"{\"icap_logging\":0,", severity_level::debug},
        {"{\"icap_logging\":\t2\n,", severity_level::warning},
        {"{\"icap_logging\" : 3,\n\"x\": 1}", severity_level::info},    // blank before the colon
        {"{\"icap_logging\": \"3\",\n\"x\": 1}", severity_level::info}, // quoted value
        {"{\"x\": 1,\n\"icap_logging\": 3\n}", severity_level::error},  // last member, no comma after
        {"{\"x\": 1, \"icap_logging\":2}", severity_level::warning},    // closing brace right after
        {"{\"icap_logging\": 0 ,\"x\": 1}", severity_level::debug},     // blank before the comma
        {"{\"icap_logging\": 3", severity_level::info},                 // value runs to the end
        {"{\"icap_logging\": 3x}", severity_level::info},
        {"{\"icap_logging\": 7,", severity_level::info},
        {"{\"icap_logging\":", severity_level::info},
        {"{}", severity_level::info},
        {"{\"icap_logging\": 3," + padding.substr(0, 4096 - 19), severity_level::error}, // exactly 4096
        {"{\"icap_logging\": 3," + padding.substr(0, 4097 - 19), severity_level::info},  // 4097
    };
    temp_dir dir;
    const fs::path file = dir.path() / "hvicap.json";
    for (const auto& r : rows) {
        write_file(file, r.text);
        // Cuts the row shown on failure to 40 characters, as the padded ones run to thousands.
        EXPECT_EQ(hv::read_logging(file.string()), r.expected) << r.text.substr(0, 40);
    }
    EXPECT_EQ(hv::read_logging((dir.path() / "missing.json").string()), severity_level::info);
}

TEST(read_logging, sample_settings_with_the_level_as_last_member)
{
    std::ifstream sample(std::string(HV_FIXTURES_DIR) + "/etc_sample/trelvik/hvicap.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    const std::string key = "\"icap_logging\":1";
    const size_t at = text.find(key);
    // Also stops the test when the sample could not be opened, since text is then empty.
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(text.find(',', at), std::string::npos) << "the sample keeps the level as its last member";
    // Level 0 must give debug, which cannot be mistaken for the info fallback.
    text.replace(at, key.size(), "\"icap_logging\":0");

    temp_dir dir;
    write_file(dir.path() / "hvicap.json", text);
    EXPECT_EQ(hv::read_logging((dir.path() / "hvicap.json").string()), zrlog::severity_level::debug);
}

TEST(clearer, removes_engine_folders_case_insensitively_and_keeps_files)
{
    temp_dir dir;
    const auto& t = dir.path();
    for (const char* name : {"ADBLOCK_x", "adblock_y", "categories_z", "Privacy_1", "domains_2", "custom_3",
                             "yt_comments_4", "yt_suggestions_5", "yt_other_6", "keep_me"})
        fs::create_directories(t / name / "inner");
    write_file(t / "ADBLOCK_x" / "inner" / "list.txt", "x");
    // Starts like an engine folder's name but is a plain file, so it must survive.
    write_file(t / "adblock_f", "a file, not a folder");

    {
        // The folder is listed only after this scope ends, so that whatever the guard does on
        // destruction has been done.
        hv::clearer guard(t.string());
    }

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(t))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"adblock_f", "keep_me"}));
}

TEST(clearer, a_missing_folder_is_skipped_silently)
{
    hv::clearer guard("/nonexistent/folder/for/clearer");
    EXPECT_NO_THROW(guard.remove_temporary_engine_folders());
}

TEST(signal_handler, sets_only_the_flags)
{
    hv::g_should_reload = false;
    hv::g_should_stop = false;
    // A signal other than the reload and stop ones must leave both flags alone.
    hv::signal_handler(SIGUSR1);
    EXPECT_FALSE(hv::g_should_reload);
    EXPECT_FALSE(hv::g_should_stop);
    hv::signal_handler(SIGHUP);
    EXPECT_TRUE(hv::g_should_reload);
    hv::signal_handler(SIGTERM);
    EXPECT_TRUE(hv::g_should_stop);
    hv::g_should_reload = true;
    hv::g_should_stop = false;
}

TEST(main_loop, a_sighup_during_a_reload_starts_another_reload)
{
    hv::g_should_reload = true;
    hv::g_should_stop = false;
    int reloads = 0;
    // Only the first reload raises the signal. The loop must therefore clear the flag before it
    // calls reload; clearing it afterwards would lose the request, and the second turn would not
    // reload.
    const auto reload = [&reloads] {
        // The signal lands while the build runs.
        if (++reloads == 1)
            hv::signal_handler(SIGHUP);
    };
    EXPECT_TRUE(hv::main_loop_turn(reload));
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(hv::main_loop_turn(reload));
    EXPECT_EQ(reloads, 2);
    // No request is pending now: the turn still returns true, but the count stays at 2.
    EXPECT_TRUE(hv::main_loop_turn(reload));
    EXPECT_EQ(reloads, 2);

    // With both flags set, stop wins: the turn returns false and does not reload.
    hv::signal_handler(SIGTERM);
    hv::signal_handler(SIGHUP);
    EXPECT_FALSE(hv::main_loop_turn(reload));
    EXPECT_EQ(reloads, 2);
    hv::g_should_reload = true;
    hv::g_should_stop = false;
}
