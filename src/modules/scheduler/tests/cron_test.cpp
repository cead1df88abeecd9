/*
 * Checks cron parsing, the search for the next run and the job runner. Two tables feed
 * specifications to ParseCron: one follows Next from a start time and compares the runs as local
 * text, the other compares exact error messages. The runner test hands Cron a clock variable and
 * an executor that calls the job in place, so time moves by assignment and nothing sleeps. The
 * last test starts and stops the runner on the system clock. Tests that compare local times call
 * UseBerlinTime first, because the expected texts carry CET or CEST.
 */
#include "../../reporting/tests/test_support.h"
#include "scheduler/cron.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

using namespace reporting_test;
using scheduler::TimePoint;

// Depends on the process's time zone. Weekday and zone name are part of the text, so a run placed
// on the wrong side of a summer time change fails even when its digits look right.
std::string local_text(TimePoint point)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(point);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    // The longest text here, such as "2024-04-01 02:30:00 Mon CEST", takes 28 characters plus the
    // terminator.
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a %Z", &tm);
    return text;
}

// `runs` holds just the first runs after `from`, not a complete list; an empty one states that the
// schedule never fires.
struct NextCase {
    std::string spec;
    TimePoint from;
    std::vector<std::string> runs;
};

TEST(Cron, NextRunsTable)
{
    UseBerlinTime();
    const auto sunday = LocalTime(2024, 3, 10, 14); // Sunday 10 March 2024, 14:00
    const NextCase cases[] = {
        {"0 30 2 * * *", sunday, {"2024-03-11 02:30:00 Mon CET", "2024-03-12 02:30:00 Tue CET"}},
        {"0 0 0 * * *", sunday, {"2024-03-11 00:00:00 Mon CET"}},
        {"0 */1 * * * *",
         sunday + std::chrono::seconds(30),
         {"2024-03-10 14:01:00 Sun CET", "2024-03-10 14:02:00 Sun CET"}},
        {"* * * * * *", sunday, {"2024-03-10 14:00:01 Sun CET", "2024-03-10 14:00:02 Sun CET"}},
        // Five fields: every day of the week, so only the day of month counts.
        {"0 30 2 * *", sunday, {"2024-03-11 02:30:00 Mon CET"}},
        {"0 30 2 1 *", sunday, {"2024-04-01 02:30:00 Mon CEST", "2024-05-01 02:30:00 Wed CEST"}},
        // Names in any case; a range of day names.
        {"0 0 12 * * mon-FRI",
         LocalTime(2024, 3, 9, 13),
         {"2024-03-11 12:00:00 Mon CET", "2024-03-12 12:00:00 Tue CET"}},
        {"0 0 12 * * Sun", sunday, {"2024-03-17 12:00:00 Sun CET"}},
        {"0 0 0 1 JAN,jul ?", sunday, {"2024-07-01 00:00:00 Mon CEST", "2025-01-01 00:00:00 Wed CET"}},
        // Both day fields set: a day matching either one.
        {"0 0 0 13 * fri",
         sunday,
         {"2024-03-13 00:00:00 Wed CET", "2024-03-15 00:00:00 Fri CET", "2024-03-22 00:00:00 Fri CET"}},
        // A star in a day field (alone, stepped or in a list): both must match.
        {"0 0 0 13 * */7", sunday, {"2024-10-13 00:00:00 Sun CEST"}},
        {"0 0 0 ? * 5", sunday, {"2024-03-15 00:00:00 Fri CET", "2024-03-22 00:00:00 Fri CET"}},
        {"0 0 0 13 * 5,*", sunday, {"2024-03-13 00:00:00 Wed CET", "2024-04-13 00:00:00 Sat CEST"}},
        // Steps behind a single value run to the field's end; behind a range, to its end.
        {"0 50/5 * * * *",
         sunday,
         {"2024-03-10 14:50:00 Sun CET", "2024-03-10 14:55:00 Sun CET", "2024-03-10 15:50:00 Sun CET"}},
        {"0 0 8-18/5 * * *",
         sunday,
         {"2024-03-10 18:00:00 Sun CET", "2024-03-11 08:00:00 Mon CET", "2024-03-11 13:00:00 Mon CET"}},
        // 02:30 does not exist on the day summer time begins.
        {"0 30 2 * * *", LocalTime(2024, 3, 30, 14), {"2024-04-01 02:30:00 Mon CEST"}},
        {"0 0 0 29 2 *", sunday, {"2028-02-29 00:00:00 Tue CET"}},
        {"0 0 0 30 2 *", sunday, {}},
    };
    for (const auto& c : cases) {
        auto schedule = scheduler::ParseCron(c.spec);
        // A failed ASSERT leaves the whole test, so the rows after a specification that does not
        // parse go unchecked.
        ASSERT_FALSE(schedule.error) << c.spec << ": " << schedule.error.message();
        std::vector<std::string> runs;
        // Next looks strictly after its argument: "* * * * * *" from 14:00:00 gives 14:00:01.
        // Feeding a result back in therefore moves on instead of repeating it.
        auto at = schedule.value.Next(c.from);
        // The expected count bounds the loop, since most schedules never run out. If Next finds
        // nothing earlier, the list stays short and the comparison fails.
        for (std::size_t i = 0; i < c.runs.size() && at; ++i) {
            runs.push_back(local_text(*at));
            at = schedule.value.Next(*at);
        }
        EXPECT_EQ(runs, c.runs) << c.spec;
        // Without expected runs the loop body is skipped and two empty lists compare equal, so the
        // missing run needs its own check.
        if (c.runs.empty()) {
            EXPECT_FALSE(schedule.value.Next(c.from).has_value()) << c.spec;
        }
    }
}

TEST(Cron, InvalidSpecificationsTable)
{
    // Messages quote the offending item rather than the whole specification. "-1" is split at its
    // hyphen, which leaves an empty first value, hence ''.
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected 5 or 6 fields, found 0: ''"},
        {"0 * * *", "expected 5 or 6 fields, found 4: '0 * * *'"},
        {"0 * * * * * *", "expected 5 or 6 fields, found 7: '0 * * * * * *'"},
        {"60 * * * * *", "second value 60 above 59 in '60'"},
        {"0 * 24 * * *", "hour value 24 above 23 in '24'"},
        {"0 * * 0 * *", "day of month value 0 below 1 in '0'"},
        {"0 * * * 13 *", "month value 13 above 12 in '13'"},
        {"0 * * * * 7", "day of week value 7 above 6 in '7'"},
        {"0 * * 5-3 * *", "range end before its beginning in '5-3'"},
        {"0 */0 * * * *", "step of zero in '*/0'"},
        {"0 x * * * *", "failed to parse minute value 'x'"},
        {"0 * * * foo *", "failed to parse month value 'foo'"},
        {"0 * * * * jan", "failed to parse day of week value 'jan'"},
        {"0 mon * * * *", "failed to parse minute value 'mon'"},
        {"0 1,,2 * * * *", "empty item in minute field '1,,2'"},
        {"0 1-2-3 * * * *", "too many hyphens in '1-2-3'"},
        {"0 1/2/3 * * * *", "too many slashes in '1/2/3'"},
        {"0 -1 * * * *", "failed to parse minute value ''"},
        {"0 */x * * * *", "failed to parse number 'x'"},
        {"0 1- * * * *", "failed to parse minute value ''"},
    };
    for (const auto& [spec, reason] : cases)
        EXPECT_EQ(scheduler::ParseCron(spec).error.message(), reason) << spec;
    // Runs of blanks and tabs separate the fields.
    EXPECT_FALSE(scheduler::ParseCron("  0\t30   2 * * *  ").error);
}

TEST(Cron, RunsDueJobsByItsClock)
{
    UseBerlinTime();
    TimePoint now = LocalTime(2024, 3, 10, 14, 0, 30);
    std::vector<std::string> ran;
    // The clock lambda reads `now` by reference, so assigning to it moves the runner's time.
    scheduler::Cron cron([&] { return now; }, [](std::function<void()> job) { job(); });
    ASSERT_FALSE(cron.AddFunc("0 * * * * *", [&] { ran.push_back("minute " + local_text(now)); }));
    ASSERT_FALSE(cron.AddFunc("0 0 15 * * *", [&] { ran.push_back("three " + local_text(now)); }));
    // Seven fields, one too many: AddFunc reports the parse error.
    EXPECT_TRUE(cron.AddFunc("0 0 15 * * * *", [] {}));
    cron.Arm();
    // At 14:00:30 neither job is due; the result is the earlier of 14:01:00 and 15:00:00.
    EXPECT_EQ(local_text(*cron.RunPending()), "2024-03-10 14:01:00 Sun CET");
    EXPECT_TRUE(ran.empty());
    // A late wake-up runs each due job once and schedules it from now.
    now = LocalTime(2024, 3, 10, 15, 0, 2);
    EXPECT_EQ(local_text(*cron.RunPending()), "2024-03-10 15:01:00 Sun CET");
    // The minute job was due from 14:01:00 on, yet has one entry. The texts show the clock at the
    // time of the run, not the planned time.
    EXPECT_EQ(ran, (std::vector<std::string>{"minute 2024-03-10 15:00:02 Sun CET",
                                             "three 2024-03-10 15:00:02 Sun CET"}));
    // The clock has not moved and both jobs now lie ahead, so a second call adds nothing.
    cron.RunPending();
    EXPECT_EQ(ran.size(), 2u);
}

TEST(Cron, StopEndsTheTaskWithoutRunningMore)
{
    int ran = 0;
    // This executor counts without calling the job, so `ran` would reveal any job handed over by
    // Start or Stop.
    scheduler::Cron cron(std::chrono::system_clock::now, [&](std::function<void()>) { ++ran; });
    ASSERT_FALSE(cron.AddFunc("0 0 0 1 1 *", [] {}));
    cron.Start();
    EXPECT_TRUE(cron.Running());
    // Running is read straight afterwards with no wait, so Stop must have ended the task before it
    // returns.
    cron.Stop();
    EXPECT_FALSE(cron.Running());
    EXPECT_EQ(ran, 0);
}

} // namespace
