/*
 * Each ConfigFile test writes a small monitor.json into a temporary folder, loads it with
 * NewConfig and then looks at the values, the error or the captured log. The file has to be
 * written before NewConfig runs, so load does both steps in that order. The ModuleMask test needs
 * no file: it sets switches on a Modules object and compares the bits that ReadModules adds up
 * with the table of module ids.
 */
#include "monitoring/config.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace monitoring_test;

class ConfigFile : public testing::Test {
protected:
    // The same file is overwritten on every call, so a test can load one text after another. The
    // result comes back unchecked, because some tests want the value and others want the error.
    common::Result<monitoring::Config> load(const std::string& text)
    {
        write_file(dir.path() / "etc" / "traffic" / "monitor.json", text);
        return monitoring::NewConfig(dir.str() + "/bin", dir.str() + "/etc", dir.str() + "/var", "linux");
    }
    TempDir dir;
    // It is in place before the test body runs, so the lines NewConfig logs during load are
    // captured.
    CapturedLog log{common::LogLevel::Info};
};

TEST_F(ConfigFile, OnlyTheIntervalGivenLeavesEverySinkOff)
{
    auto config = load(R"({"update_interval": 5})");
    ASSERT_FALSE(config.error) << config.error.message();
    EXPECT_EQ(config.value.UpdateInterval, 5);
    // The four sections have different types that share the base Modules. A braced list needs one
    // element type, hence the casts to the base pointer.
    for (const monitoring::Modules* section :
         {static_cast<const monitoring::Modules*>(&config.value.Persistent),
          static_cast<const monitoring::Modules*>(&config.value.Realtime),
          static_cast<const monitoring::Modules*>(&config.value.SysLog),
          static_cast<const monitoring::Modules*>(&config.value.AccessLog)}) {
        EXPECT_FALSE(section->Enable);
        EXPECT_EQ(section->ReadModules(), 0);
    }
    EXPECT_EQ(config.value.Persistent.Active, "");
    EXPECT_EQ(config.value.Persistent.SQLite.DatabasePath, "");
    // The default applies because the key is absent. An explicit 0 is refused, as BadFilesFail
    // shows.
    EXPECT_EQ(config.value.Persistent.BacklogLimitMb, 1024); // 1 GiB of waiting event files
    // The reading line comes first, ahead of anything logged about the decoded content.
    EXPECT_EQ(log.messages_at("INFO").front(),
              "Reading monitoring config file: " + dir.str() + "/etc/traffic/monitor.json...");
}

TEST_F(ConfigFile, KeysMatchWithoutRegardToCaseAndSectionsHoldTheSwitchesDirectly)
{
    auto config = load(R"({"Update_Interval": 2, "HISTORY_ANONYMIZE_NAMES": true,
        "accesslog": {"Enable": true, "store_path": true, "store_clean": true},
        "realtime": {"limit_record_count": 300, "store_adblock": true}})");
    ASSERT_FALSE(config.error) << config.error.message();
    EXPECT_EQ(config.value.UpdateInterval, 2);
    EXPECT_TRUE(config.value.AnonymizeUserName);
    EXPECT_TRUE(config.value.AccessLog.Enable);
    EXPECT_TRUE(config.value.AccessLog.StorePath);
    // Enable and StorePath add no bits, so of the three switches set only StoreClean shows up in
    // the mask.
    EXPECT_EQ(config.value.AccessLog.ReadModules(), 0x2);
    EXPECT_EQ(config.value.Realtime.CountLimit, 300);
    // The section is not enabled, yet store_adblock still gives 0x4: the mask does not depend on
    // Enable, so a caller has to test both.
    EXPECT_EQ(config.value.Realtime.ReadModules(), 0x4);
}

TEST_F(ConfigFile, BadFilesFail)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // Types are strict: a quoted 5, the number 1.5 and a 1 for a boolean are refused, not
    // converted. A missing update_interval and one of 0 fail with different messages. An enabled
    // persistent section must name one of the two stores exactly, so "sqlite" is not enough, while
    // a backlog limit of 0 fails even with the section off.
    const Case cases[] = {
        {R"({"update_interval": "5"})",
         "cannot decode JSON string into field 'update_interval' of type integer"},
        {R"({"update_interval": 1.5})",
         "cannot decode JSON number into field 'update_interval' of type integer"},
        {R"({"update_interval": 1, "syslog": {"enable": 1}})",
         "cannot decode JSON number into field 'syslog.enable' of type boolean"},
        {R"({"update_interval": 1,)", "parse error"},
        {"{}", "update_interval in "},
        {R"({"update_interval": 0})", "must be at least 1 second, not 0"},
        {R"({"update_interval": -3})", "must be at least 1 second, not -3"},
        {R"({"update_interval": 1, "persistent": {"enable": true, "active": "sqlite"}})",
         "persistent.active in "},
        {R"({"update_interval": 1, "persistent": {"enable": true}})",
         "names no store: \"\" (sqlite3 or mysql)"},
        {R"({"update_interval": 1, "persistent": {"backlog_limit_mb": 0}})",
         "persistent.backlog_limit_mb in "},
    };
    for (const auto& c : cases) {
        auto config = load(c.text);
        ASSERT_TRUE(config.error) << c.text;
        // Only a part is compared, which keeps the temporary folder's path out of the table.
        EXPECT_NE(config.error.message().find(c.error), std::string::npos)
            << c.text << ": " << config.error.message();
    }
    // The last case left its file behind. Unless it is removed, NewConfig would fail on that
    // content and not on the missing file.
    std::filesystem::remove(dir.path() / "etc" / "traffic" / "monitor.json");
    auto missing = monitoring::NewConfig("", dir.str() + "/etc", dir.str() + "/var", "linux");
    ASSERT_TRUE(missing.error);
    EXPECT_NE(missing.error.message().find("No such file or directory"), std::string::npos);
}

TEST_F(ConfigFile, SqliteGetsItsFixedPathAndThePasswordNeverReachesTheLog)
{
    for (const char* password : {"s3cret", ""}) {
        // The raw string is cut inside the quotes of the password value so that the password can
        // be spliced in. It is not escaped, so a password with a quote or backslash would break
        // the JSON.
        auto config = load(std::string(R"({"update_interval": 1, "persistent": {"active": "sqlite3",
            "sqlite3": {"DatabasePath": "/elsewhere.db"}, "mysql": {"password": ")") +
                           password + R"(", "port": 3306}}})");
        ASSERT_FALSE(config.error) << config.error.message();
        // The path from the file, /elsewhere.db, is overridden by a fixed place under the var
        // folder.
        EXPECT_EQ(config.value.Persistent.SQLite.DatabasePath, dir.str() + "/var/db/monitor.sqlite");
        EXPECT_EQ(config.value.Persistent.MySQL.Password, password);
        // Both rounds share one log, so the last INFO line is the one that belongs to this load.
        const auto line = log.messages_at("INFO").back();
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with".
        EXPECT_EQ(line.rfind("Successfully deserialized configuration file '" + dir.str() +
                                 "/etc/traffic/monitor.json' into '{\n  \"history_normalize_names\": false,",
                             0),
                  0u)
            << line;
        EXPECT_NE(line.find("\"password\": \"****\""), std::string::npos);
        // An empty text is found in any line, so this search means something only for a password
        // with characters in it.
        if (*password) {
            EXPECT_EQ(line.find(password), std::string::npos);
        }
        // The switches stand first in each section, then the section's own keys.
        EXPECT_NE(line.find("\"store_path\": false,\n    \"active\": \"sqlite3\""), std::string::npos)
            << line;
    }
}

TEST(ModuleMask, SwitchesAddTheirBits)
{
    using monitoring::Modules;
    struct Case {
        bool Modules::*on;
        std::int64_t mask;
    };
    // One switch can stand for several bits: StoreCategories gives 0x400 + 0x800 + 0x200000 =
    // 0x200C00. The rows with 0 are switches that add no module bit.
    const Case cases[] = {
        {&Modules::Enable, 0},
        {&Modules::StoreQuery, 0},
        {&Modules::StorePath, 0},
        {&Modules::StoreContentFileSize, 0},
        {&Modules::StoreClean, 0x2},
        {&Modules::StoreCategories, 0x400 | 0x800 | 0x200000},
        {&Modules::StoreAdultPhrases, 0x100 | 0x400000 | 0x800000},
        {&Modules::StoreSslbump, 0x100000},
        {&Modules::StoreAdultYoutube, 0x80},
    };
    for (const auto& c : cases) {
        // A new object each round keeps the bits of earlier rows out of the mask.
        Modules m;
        m.*(c.on) = true;
        EXPECT_EQ(m.ReadModules(), c.mask);
    }
    Modules all;
    for (bool Modules::*on : {&Modules::Enable,
                              &Modules::StoreAdblock,
                              &Modules::StoreAdultHeuristics,
                              &Modules::StoreAdultImage,
                              &Modules::StoreAdultPhrases,
                              &Modules::StoreAdultSafesearch,
                              &Modules::StoreAdultYoutube,
                              &Modules::StoreApps,
                              &Modules::StoreCategories,
                              &Modules::StoreClean,
                              &Modules::StoreContentCharset,
                              &Modules::StoreContentContentType,
                              &Modules::StoreContentFileName,
                              &Modules::StoreContentFileSize,
                              &Modules::StoreContentFileType,
                              &Modules::StoreContentTransferEncoding,
                              &Modules::StoreHttpSanitation,
                              &Modules::StorePrivacy,
                              &Modules::StoreSslbump,
                              &Modules::StoreQuery,
                              &Modules::StorePath})
        all.*on = true;
    // Comparing with the id table finds an id that no switch covers as well as a bit that has no
    // id. A new switch has to be added to the list above, or its id shows up here as a difference.
    std::int64_t every_id = 0;
    for (const auto& id : monitoring::module_ids)
        every_id |= id.Id;
    // Only "unused1" and "content_file_size" stay out.
    EXPECT_EQ(all.ReadModules(), every_id & ~std::int64_t{0x20} & ~std::int64_t{0x40000});
}

} // namespace
