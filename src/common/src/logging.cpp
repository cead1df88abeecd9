/*
 * Formats log lines and sends them to a single output shared by the loggers. Logger::Log checks
 * the level, fetches the current output from the registry, builds the line and writes it.
 * GetLogger creates loggers on demand and keeps them in the registry, while ConfigureLogging sets
 * levels and swaps the output. The registry's lock covers its map and output pointer but not the
 * writing, for which LogFile has a lock of its own.
 */
#include "common/logging.h"

#include "common/files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <unistd.h>

namespace common {

const char* LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Notice:
        return "NOTICE";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Critical:
        return "CRITICAL";
    }
    // Reached only by a number cast to LogLevel that matches none of the names above.
    return "INFO";
}

std::string EscapeControlBytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass as control bytes;
        // the cast keeps UTF-8 text unchanged. A newline, 0x0a, comes out as a backslash followed
        // by "x0a".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

LogArg::LogArg(double value)
{
    // The stream's default precision keeps six significant digits: 0.1234567 becomes 0.123457.
    std::ostringstream text;
    text << value;
    text_ = text.str();
}

// The verbs s, d and v are interchangeable, since the arguments are text already. A verb without
// an argument stays as written and spare arguments are dropped: "%s of %d" with just "a" gives "a
// of %d".
std::string FormatMessage(std::string_view pattern, std::initializer_list<LogArg> args)
{
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        const char verb = pattern[i + 1];
        if (verb == '%') {
            out += '%';
            ++i;
        } else if ((verb == 's' || verb == 'd' || verb == 'v') && next != args.end()) {
            out += next->text();
            ++next;
            ++i;
        } else {
            // Only the "%" is copied; the character after it is handled in the next round.
            out += c;
        }
    }
    return out;
}

std::string FormatLogTime(const std::tm& local_time, int milliseconds)
{
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month out of range is shown as "Jan", which keeps the index inside the table.
    const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local_time.tm_year + 1900, months[month],
                  local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
    std::string out = text;
    // The fraction loses its trailing zeros: 250 gives ".25", 7 gives ".007", and 0 adds nothing.
    // Padding to three digits first is what keeps 7 from reading as ".7".
    if (milliseconds > 0 && milliseconds < 1000) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, "%03d", milliseconds);
        std::string digits = fraction;
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out;
}

std::string FormatLogLine(std::string_view time, std::string_view module, LogLevel level,
                          std::string_view message)
{
    std::string line;
    // The fixed parts take at most 18 bytes, with "CRITICAL" as the longest level name, so 24
    // spares a second allocation.
    line.reserve(time.size() + module.size() + message.size() + 24);
    line += '[';
    line += time;
    line += "] [";
    line += module;
    line += "] [";
    line += LogLevelName(level);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path, mode_t mode, bool truncate)
{
    auto fd = OpenForWriting(path, mode, !truncate);
    if (fd.error)
        return {nullptr, fd.error};
    return {std::make_shared<LogFile>(fd.value), {}};
}

LogFile::~LogFile()
{
    Close();
}

// The lock is held for the whole line, so lines from several threads do not mix even when write
// takes them in parts. After Close, or on a write error, the rest of the line is dropped without
// notice.
void LogFile::Write(std::string_view line)
{
    std::lock_guard guard(lock_);
    if (fd_ < 0)
        return;
    while (!line.empty()) {
        const ssize_t wrote = ::write(fd_, line.data(), line.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        line.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void LogFile::Close()
{
    std::lock_guard guard(lock_);
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the file as closed, so a second Close, or the destructor after it, does nothing and
    // cannot close a descriptor number that has been reused.
    fd_ = -1;
}

namespace {

struct registry {
    std::mutex lock;
    // Entries are never removed, so the references GetLogger hands out stay valid as long as the
    // registry does.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::shared_ptr<LogOutput> output;
};

registry& the_registry()
{
    // Built on the first call, so loggers can be fetched even while other static objects are being
    // initialised.
    static registry instance;
    return instance;
}

std::shared_ptr<LogOutput> current_output()
{
    auto& r = the_registry();
    std::lock_guard guard(r.lock);
    // The caller gets its own share, which keeps the output alive during a write even if
    // ConfigureLogging replaces it meanwhile.
    return r.output;
}

std::string now_text()
{
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    // localtime_r fills this local value, so threads that log at once do not share a buffer.
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return FormatLogTime(local, static_cast<int>(milliseconds));
}

} // namespace

void Logger::SetLevel(LogLevel level)
{
    level_ = static_cast<int>(level);
}

LogLevel Logger::Level() const
{
    return static_cast<LogLevel>(level_.load());
}

bool Logger::IsEnabledFor(LogLevel level) const
{
    // Relies on the numeric order of LogLevel: a level passes when its number is not below the
    // logger's.
    return static_cast<int>(level) >= level_.load();
}

void Logger::Log(LogLevel level, std::string_view pattern, std::initializer_list<LogArg> args)
{
    // Tested first, so a filtered message costs neither the registry lock nor the formatting.
    if (!IsEnabledFor(level))
        return;
    auto output = current_output();
    if (!output)
        return;
    output->Write(FormatLogLine(now_text(), module_, level, FormatMessage(pattern, args)));
}

Logger& GetLogger(const std::string& module)
{
    auto& r = the_registry();
    std::lock_guard guard(r.lock);
    auto found = r.loggers.find(module);
    if (found == r.loggers.end())
        found = r.loggers.emplace(module, std::make_unique<Logger>(module)).first;
    return *found->second;
}

void ConfigureLogging(std::shared_ptr<LogOutput> output, const std::vector<std::string>& modules,
                      LogLevel level)
{
    // GetLogger takes the registry lock itself, so this loop has to run before the lock is taken
    // below. Levels are set ahead of the swap, so the new output starts with them in force.
    // Loggers not listed keep their level.
    for (const auto& module : modules)
        GetLogger(module).SetLevel(level);
    auto& r = the_registry();
    // Dropping the last share may run a destructor that closes a file, which would hold up other
    // loggers if done under the lock.
    std::shared_ptr<LogOutput> previous;
    {
        std::lock_guard guard(r.lock);
        previous = std::exchange(r.output, std::move(output));
    }
    // `previous` is released here, outside the lock.
}

} // namespace common
