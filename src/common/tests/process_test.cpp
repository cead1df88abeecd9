/*
 * Runs small shell scripts through RunCommand to fix its contract: both output streams arrive
 * merged in order, standard input is empty, and output written before a failing exit is kept. A
 * program that cannot start gives an error with the system's reason.
 */
#include "common/process.h"

#include <gtest/gtest.h>

namespace {

TEST(RunCommand, EndingsTable)
{
    struct Case {
        std::string script;
        std::string error;
        std::string output;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; echo out2", "", "out\nerr\nout2\n"},
        {"printf 'line'; exit 2", "exit status 2", "line"},
        {"read x || echo no-input", "", "no-input\n"},
        {"kill -9 $$", "signal: killed", ""},
    };
    for (const auto& c : cases) {
        const auto result = common::RunCommand("/bin/sh", {"sh", "-c", c.script});
        EXPECT_EQ(result.error.message(), c.error) << c.script;
        EXPECT_EQ(bool(result.error), !c.error.empty()) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
    }
}

TEST(RunCommand, ArgumentsReachTheProgramUnchanged)
{
    // The kernel separates the arguments in cmdline with NUL bytes, shown here as bars. The final
    // empty argument therefore appears as a second bar at the end, and "*" shows that no shell
    // expanded the list.
    const std::string script = "tr '\\0' '|' < /proc/$$/cmdline";
    const auto result = common::RunCommand("/bin/sh", {"name zero", "-c", script, "a b", "*", ""});
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.output, "name zero|-c|" + script + "|a b|*||");
}

TEST(RunCommand, MissingProgramIsAStartError)
{
    const auto result = common::RunCommand("/nonexistent/report", {"report"});
    EXPECT_EQ(result.error.message(), "cannot start /nonexistent/report: No such file or directory");
}

} // namespace
