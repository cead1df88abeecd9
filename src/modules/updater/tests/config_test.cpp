/*
 * Checks how the updater's settings and counters are built from JSON files in a temporary folder.
 * ConstructStats is tested alone through its text form, then NewConfig is run again as more files
 * appear, with the result read through Url, Website and the user agent that Service makes from it.
 */
#include "hv_test/temp_dir.h"
#include "updater/config.h"
#include "updater/log.h"
#include "updater/service.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Matches the relative paths the tests write: "var/db/report.json" lands below the var folder
// named here.
common::Folders folders_in(const hv_test::temp_dir& dir)
{
    return common::Folders{dir.file("bin"), dir.file("etc"), dir.file("var"), "linux"};
}

TEST(stats, read_from_report_json_or_all_zero)
{
    // In the last row hits is a proper number, yet the text in ips turns all four counters to
    // zero.
    const struct {
        const char* label;
        const char* text; // null: no file
        const char* counters;
    } rows[] = {
        {"no file", nullptr, "0-0-0-0"},
        {"broken JSON", "{\"hits\": 5", "0-0-0-0"},
        {"one key", "{\"hits\": 5}", "5-0-0-0"},
        {"any case, other keys ignored", "{\"HITS\": 1, \"Hosts\": 2, \"users\": 3, \"ips\": 4, \"x\": 9}",
         "1-2-3-4"},
        {"a wrong kind keeps nothing", "{\"hits\": 5, \"ips\": \"many\"}", "0-0-0-0"},
    };
    for (const auto& r : rows) {
        // A new folder for each row keeps one row's report from being read by the next.
        hv_test::temp_dir dir;
        if (r.text)
            dir.write("var/db/report.json", r.text);
        EXPECT_EQ(updater::ConstructStats(folders_in(dir)).ToString(), r.counters) << r.label;
    }
}

TEST(config, server_settings_have_no_default_and_counters_need_consent)
{
    std::ostringstream log;
    updater::SetLogStream(&log);
    hv_test::temp_dir dir;
    const common::BuildIdentity identity{"7.1.0.3141", "amd64", "linux", "ubuntu18"};
    // With no server file NewConfig fails; with only a host it must fail again and name the
    // credential.
    EXPECT_TRUE(updater::NewConfig(identity, folders_in(dir)).error);
    dir.write("etc/node/definitions_server.json", "{\"host\": \"defs.example:8443\"}");
    EXPECT_NE(updater::NewConfig(identity, folders_in(dir)).error.message().find("credential"),
              std::string::npos);

    dir.write("etc/node/definitions_server.json",
              "{\"host\": \"defs.example:8443\", \"credential\": \"s3cret\"}");
    dir.write("var/db/report.json", "{\"hits\": 120, \"hosts\": 4, \"users\": 3, \"ips\": 2}");
    auto made = updater::NewConfig(identity, folders_in(dir));
    ASSERT_FALSE(made.error) << made.error.message();
    EXPECT_EQ(made.value.Url("/x/"), "https://defs.example:8443/x/");
    EXPECT_EQ(made.value.Website, "https://defs.example:8443/");
    // The report already holds 120, 4, 3 and 2, but without sharing.json the counters go out as
    // zeros.
    EXPECT_EQ(updater::Service(made.value).UserAgent(),
              "Vorquell Halvetra Web Filter/7.1.0.3141/amd64 (linux-ubuntu18;0-0-0-0)");

    // The config above was built before this file existed, so it has to be built again to show the
    // consent.
    dir.write("etc/node/sharing.json", "{\"Upload_Telemetry_Basic\": true}");
    made = updater::NewConfig(identity, folders_in(dir));
    EXPECT_EQ(updater::Service(made.value).UserAgent(),
              "Vorquell Halvetra Web Filter/7.1.0.3141/amd64 (linux-ubuntu18;120-4-3-2)");
    EXPECT_EQ(log.str().find("s3cret"), std::string::npos);
    // The log is a local variable, so it must be detached before the test returns.
    updater::SetLogStream(nullptr);
}

} // namespace
