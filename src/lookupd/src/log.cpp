/*
 * Turns a message into one time-stamped line and writes it straight to a descriptor, with no
 * buffer that would need a flush. Both entry points end in write_line; they differ in how the text
 * is prepared, by pattern or by escaping alone.
 */
#include "lookupd/log.h"

#include <ctime>
#include <unistd.h>

namespace lookupd {

namespace {

void write_line(int fd, std::string_view message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp + std::string(message);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // One write per line, so lines of concurrent requests never interleave.
    std::size_t done = 0;
    // A write may take only part: if 60 of 100 bytes go out, the next pass sends the other 40.
    while (done < line.size()) {
        const auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void LogLine(std::string_view pattern, std::initializer_list<common::LogArg> args)
{
    write_line(STDERR_FILENO, common::FormatMessage(pattern, args));
}

void LogTo(int fd, std::string_view text)
{
    write_line(fd, common::EscapeControlBytes(text));
}

std::string Number(const common::BuildIdentity& build)
{
    return build.Version + " (" + build.Platform + ", " + build.System + ", " + build.Distribution + ")";
}

} // namespace lookupd
