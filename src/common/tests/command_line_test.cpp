/*
 * Runs tables of argument lists through ParseDaemonCommandLine and pins what it hands back: the
 * options to go on with, or an exit with its status and the exact text to print.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

namespace {

const std::string usage = "Usage of hvmgrd:\n  -cpuprofile string\n    \twrite cpu profile to file\n";

TEST(DaemonCommandLine, ReadsTheProfileOptionInEveryForm)
{
    // An option takes the next argument whatever it looks like, so -x becomes the profile, and the
    // last of two values wins. A lone - ends parsing as a stray word does, which is why -bogus
    // after it raises no error.
    const struct {
        std::vector<std::string> args;
        const char* profile;
    } cases[] = {
        {{}, ""},
        {{"-cpuprofile", "a.prof"}, "a.prof"},
        {{"-cpuprofile=b.prof"}, "b.prof"},
        {{"--cpuprofile", "c.prof"}, "c.prof"},
        {{"--cpuprofile=d.prof"}, "d.prof"},
        {{"-cpuprofile="}, ""},
        {{"-cpuprofile", "-x"}, "-x"},
        {{"-cpuprofile=a", "-cpuprofile=b"}, "b"},
        // Parsing stops at the first argument that is not an option.
        {{"stray", "-cpuprofile=e.prof"}, ""},
        {{"-", "-bogus"}, ""},
        {{"-cpuprofile=f.prof", "--", "-bogus"}, "f.prof"},
    };
    for (const auto& c : cases) {
        const auto outcome = common::ParseDaemonCommandLine("hvmgrd", c.args);
        EXPECT_FALSE(outcome.exit) << outcome.message;
        EXPECT_EQ(outcome.options.CpuProfile, c.profile);
    }
}

TEST(DaemonCommandLine, HelpAndBadOptionsPrintTheUsageWithStatus2)
{
    // Three dashes or an empty name count as bad syntax, while -bogus is well formed but unknown.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-h"}, usage},
        {{"--help"}, usage},
        {{"-help=1"}, usage},
        {{"-bogus"}, "flag provided but not defined: -bogus\n" + usage},
        {{"-cpuprofile"}, "flag needs an argument: -cpuprofile\n" + usage},
        {{"---x"}, "bad flag syntax: ---x\n" + usage},
        {{"-=x"}, "bad flag syntax: -=x\n" + usage},
    };
    for (const auto& c : cases) {
        const auto outcome = common::ParseDaemonCommandLine("hvmgrd", c.args);
        EXPECT_TRUE(outcome.exit) << c.args[0];
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.message, c.message);
    }
}

} // namespace
