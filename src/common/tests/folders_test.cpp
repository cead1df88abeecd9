/*
 * Checks which folders a system name selects and how a build string is split, by comparing plain
 * return values.
 */
#include "common/folders.h"

#include <gtest/gtest.h>

namespace {

TEST(Folders, EverySystemButTheDevelopmentOneUsesTheInstallRoot)
{
    // The match is exact in case: Windows gets the install root, while windows below does not.
    for (const char* system : {"linux", "ubuntu18", "Windows", ""}) {
        const auto folders = common::ConstructFolders(system);
        EXPECT_EQ(folders.Bin, "/opt/halvetra/bin") << system;
        EXPECT_EQ(folders.Etc, "/opt/halvetra/etc") << system;
        EXPECT_EQ(folders.Var, "/opt/halvetra/var") << system;
        EXPECT_EQ(folders.Distrib, system);
    }
    const auto development = common::ConstructFolders("windows");
    // rfind from position 0 can match only at the start, so npos means that the path does not
    // begin with the install root.
    EXPECT_EQ(development.Bin.rfind("/opt/halvetra", 0), std::string::npos);
    EXPECT_TRUE(development.Etc.ends_with("/etc"));
    EXPECT_EQ(development.Distrib, "windows");
}

TEST(BuildIdentity, SplitsTheBuildStringIntoFourFields)
{
    // Parts past the fourth are dropped, and an empty part still counts. With fewer than four the
    // string is given up as a whole: three good parts yield windows, not linux.
    const struct {
        const char* build;
        common::BuildIdentity expected;
    } cases[] = {
        {"7.1.0.3141-amd64-linux-ubuntu18", {"7.1.0.3141", "amd64", "linux", "ubuntu18"}},
        {"1-2-3-4-5-6", {"1", "2", "3", "4"}},
        {"1--3-4", {"1", "", "3", "4"}},
        {"7.1.0.3141-amd64-linux", {"0.0.0.0", "amd64", "windows", "windows"}},
        {"", {"0.0.0.0", "amd64", "windows", "windows"}},
    };
    for (const auto& c : cases) {
        const auto identity = common::ParseBuildIdentity(c.build);
        EXPECT_EQ(identity.Version, c.expected.Version) << c.build;
        EXPECT_EQ(identity.Platform, c.expected.Platform) << c.build;
        EXPECT_EQ(identity.System, c.expected.System) << c.build;
        EXPECT_EQ(identity.Distribution, c.expected.Distribution) << c.build;
    }
}

} // namespace
