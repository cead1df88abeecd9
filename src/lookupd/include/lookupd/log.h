#pragma once

#include "common/folders.h"
#include "common/logging.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace lookupd {

// "2019/03/05 14:03:07 <message>" on standard error, with a line feed added
// where the message has none. "%v", "%s" and "%d" take the next argument;
// texts from outside have their control bytes escaped.
void LogLine(std::string_view pattern, std::initializer_list<common::LogArg> args);

// The same line form on another descriptor (standard output for the
// diagnostic lines of an API client); `text` is outside text.
void LogTo(int fd, std::string_view text);

template <typename... A>
void Log(std::string_view pattern, const A&... args)
{
    LogLine(pattern, {common::LogArg(args)...});
}

// "7.1.0.3141 (amd64, linux, ubuntu18)".
std::string Number(const common::BuildIdentity& build);

} // namespace lookupd
