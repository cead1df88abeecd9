#include "hvauth/logger.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

// Everything the logger writes to standard error while `f` runs.
template <class F>
std::string captured(F f)
{
    std::ostringstream sink;
    auto* old = std::cerr.rdbuf(sink.rdbuf());
    f();
    std::cerr.rdbuf(old);
    return sink.str();
}

TEST(ConsoleLogger, LineLayoutAndVerbosity)
{
    auth::console_logger quiet(false);
    const std::string out = captured([&] {
        quiet.info("hvauth", "starting");
        quiet.warning("helper", "w");
        quiet.error("helper", "two\nlines");
        quiet.debug("helper", "hidden");
    });
    const std::string stamp = "\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} "
                              "\\d{2}:\\d{2}:\\d{2}\\| HVAUTH-" +
                              std::to_string(::getpid()) + " ";
    const std::regex layout(stamp + "\\[INFO \\] hvauth => starting\n" + stamp + "\\[WARN \\] helper => w\n" +
                            stamp + "\\[ERROR\\] helper => two\nlines\n");
    // No DEBUG line without verbose; a line break in a message stays in it.
    EXPECT_TRUE(std::regex_match(out, layout)) << out;

    auth::console_logger verbose(true);
    EXPECT_NE(captured([&] { verbose.debug("c", "shown"); }).find(" [DEBUG] c => shown\n"),
              std::string::npos);
}

} // namespace
