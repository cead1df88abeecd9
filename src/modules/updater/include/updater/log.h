#pragma once

#include "common/logging.h"

#include <initializer_list>
#include <ostream>
#include <string_view>

namespace updater {

// Every message of the updater goes to standard error, one line each, with
// the local date and time in front ("2019/03/05 14:03:07 "); nothing goes to
// standard output. "%s", "%d" and "%v" take the next argument, whose control
// bytes are escaped so no outside text starts a line of its own.
void LogLine(std::string_view pattern, std::initializer_list<common::LogArg> args);

template <typename... A>
void Log(std::string_view pattern, const A&... args)
{
    LogLine(pattern, {common::LogArg(args)...});
}

// Sends the lines to `out` instead (tests); null restores standard error.
void SetLogStream(std::ostream* out);

} // namespace updater
