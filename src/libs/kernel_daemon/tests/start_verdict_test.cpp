#include "kernel_daemon/daemonize.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string silent_death =
    "main - fatal exception, error: main: the daemon ended before it finished starting";

// The message the starting process raises for what a child wrote before it
// ended; empty when the start counts as a success.
std::string outcome_of(const std::string& written)
{
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        if (!written.empty() && ::write(ends[1], written.data(), written.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string message;
    try {
        zrs::read_start_verdict(ends[0]);
    } catch (const zrs::daemon_start_failed& failure) {
        message = failure.what();
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return message;
}

TEST(start_verdict, what_the_starting_process_makes_of_the_daemon_s_word)
{
    const struct {
        std::string written;
        std::string message;
    } rows[] = {
        {"0", ""},
        {"", silent_death}, // ended without a word: a failure, never a success
        {"1main - fatal exception, error: no port", "main - fatal exception, error: no port"},
        {"1", silent_death},
        {"00", silent_death},
        {"2", silent_death},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome_of(row.written), row.message) << "'" << row.written << "'";
}

} // namespace
