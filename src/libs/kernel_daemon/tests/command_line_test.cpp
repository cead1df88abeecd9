/*
 * Feeds argument lists to the option parser and checks what the parsed object reports, which lists
 * it refuses and the exact help text. The tests go through one helper that turns plain strings
 * into the argc and argv a program receives, so a row holds only what follows the program name.
 */
#include "kernel_daemon/command_line.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The argument pointers live only until this function returns, so the result can be read
// afterwards only because it does not depend on them. The list is taken by value since argv needs
// writable characters.
zrs::command_line parse(std::vector<std::string> args)
{
    // Inserted before the pointers are collected: growing the vector later could move the strings
    // and leave argv dangling.
    args.insert(args.begin(), "hvicapd");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The closing null is not counted in argc: {"--user", "a"} gives argc 3 and four pointers.
    argv.push_back(nullptr);
    return zrs::command_line(static_cast<int>(args.size()), argv.data());
}

struct accepted_case {
    std::vector<std::string> args;
    bool help, version, foreground;
    std::string user, group;
};

} // namespace

TEST(command_line, accepted_command_lines)
{
    // The rows fix the edge cases: "--user=" sets an empty name instead of the default, the prefix
    // "--fore" counts as "--foreground", and stray words such as "start" or "b" are ignored.
    const accepted_case cases[] = {
        {{}, false, false, false, "halvetra", "halvetra"},
        {{"--user", "squid", "--group", "proxy"}, false, false, false, "squid", "proxy"},
        {{"--user=squid"}, false, false, false, "squid", "halvetra"},
        {{"--user="}, false, false, false, "", "halvetra"},
        {{"--fore"}, false, false, true, "halvetra", "halvetra"},
        {{"start"}, false, false, false, "halvetra", "halvetra"},
        {{"--user", "a", "b"}, false, false, false, "a", "halvetra"},
        {{"--help", "--version", "--foreground", "--group", "g"}, true, true, true, "halvetra", "g"},
    };
    for (const auto& c : cases) {
        const auto line = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(line.show_help(), c.help);
        EXPECT_EQ(line.show_version(), c.version);
        EXPECT_EQ(line.foreground(), c.foreground);
        EXPECT_EQ(line.user(), c.user);
        EXPECT_EQ(line.group(), c.group);
    }
}

TEST(command_line, rejected_command_lines)
{
    // Refused are a repeated option, a value on a plain switch (even the empty one in "--help="),
    // an unknown name and a missing value.
    const std::vector<std::vector<std::string>> cases = {
        {"--user", "a", "--user", "b"},
        {"--help=yes"},
        {"--help="},
        {"--version="},
        {"--foreground="},
        {"--bogus"},
        {"--user"},
    };
    for (const auto& args : cases)
        EXPECT_ANY_THROW(parse(args)) << testing::PrintToString(args);
}

TEST(command_line, help_text_lists_the_options_in_order_at_column_24)
{
    const std::string help = parse({}).get_help();
    // The whole text is compared, so spacing counts: "  --help" is 8 characters and takes 16
    // spaces to reach column 24, "  --user arg" is 12 and takes 12.
    const std::string expected = "\nHalvetra ICAP Web Filter Daemon Version 7.1.0.3141\n"
                                 "Copyright (C) Halvetra. All rights reserved.\n"
                                 "\n"
                                 "Required options:\n"
                                 "  --help                produce this help message\n"
                                 "  --version             print build information\n"
                                 "  --foreground          stay in foreground and do fork into daemon\n"
                                 "  --user arg            run as user (default halvetra)\n"
                                 "  --group arg           run as user (default halvetra)\n";
    EXPECT_EQ(help, expected);
}
