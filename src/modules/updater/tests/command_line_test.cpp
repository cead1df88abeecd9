/*
 * Runs ParseUpdateCommandLine over a table of argument lists and compares the exit flag, the force
 * flag and the message. The rows cover the accepted spellings, the places where parsing stops, and
 * the errors, whose text comes before the usage.
 */
#include "updater/command_line.h"

#include <gtest/gtest.h>

namespace {

const std::string usage = "Usage of update:\n  -force\n    \tperform full update\n";

struct row {
    const char* label;
    std::vector<std::string> args;
    bool exit;
    bool force;
    std::string message;
};

TEST(update_command_line, table)
{
    // No flag is called -bogus, so the rows that place it after a word, "--" or "-" would report
    // an error if parsing went on.
    const row rows[] = {
        {"nothing", {}, false, false, ""},
        {"one dash", {"-force"}, false, true, ""},
        {"two dashes", {"--force"}, false, true, ""},
        {"true", {"-force=true"}, false, true, ""},
        {"false", {"-force=false"}, false, false, ""},
        {"other spellings", {"--force=T"}, false, true, ""},
        {"stops at a word", {"now", "-bogus"}, false, false, ""},
        {"stops after --", {"--", "-bogus"}, false, false, ""},
        {"a lone dash is a word", {"-", "-bogus"}, false, false, ""},
        {"help", {"-h"}, true, false, usage},
        {"long help", {"--help"}, true, false, usage},
        {"undefined", {"-forced"}, true, false, "flag provided but not defined: -forced\n" + usage},
        {"bad value",
         {"-force=yes"},
         true,
         false,
         "invalid boolean value \"yes\" for -force: parse error\n" + usage},
        {"bad syntax", {"---force"}, true, false, "bad flag syntax: ---force\n" + usage},
    };
    // EXPECT lets the later rows run after a mismatch, and the label tells which row failed.
    for (const auto& r : rows) {
        const auto outcome = updater::ParseUpdateCommandLine("update", r.args);
        EXPECT_EQ(outcome.exit, r.exit) << r.label;
        EXPECT_EQ(outcome.force, r.force) << r.label;
        EXPECT_EQ(outcome.message, r.message) << r.label;
    }
}

} // namespace
