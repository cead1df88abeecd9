#pragma once

// Levelled loggers, one per component name, all writing to one shared output
// in the line form
//     [2019-Mar-05 14:03:07.12] [hvmgrd] [INFO] Running on 4 CPUs
// Messages are patterns in which "%s", "%d" and "%v" each print the next
// argument. Texts handed in as arguments are outside text (paths, error texts,
// user names, URLs): their control bytes are escaped so nothing logged can
// start a line of its own; wrap deliberately multi-line text in Verbatim.

#include "common/error.h"

#include <atomic>
#include <concepts>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace common {

// From the least to the most severe.
enum class LogLevel : int { Debug = 0, Info, Notice, Warning, Error, Critical };

// "DEBUG", "INFO", "NOTICE", "WARNING", "ERROR", "CRITICAL".
const char* LogLevelName(LogLevel level);

// A text logged as it is, line feeds included (indented JSON of our own).
struct Verbatim {
    std::string text;
};

// Control bytes (below 0x20, and 0x7f) as "\xNN".
std::string EscapeControlBytes(std::string_view text);

// One argument of a message pattern, already in its printed form.
class LogArg {
public:
    LogArg(std::string_view text) : text_(EscapeControlBytes(text)) {}
    LogArg(const std::string& text) : text_(EscapeControlBytes(text)) {}
    LogArg(const char* text) : text_(EscapeControlBytes(text ? text : "")) {}
    LogArg(const ::common::Error& error) : text_(EscapeControlBytes(error.message())) {}
    LogArg(const Verbatim& text) : text_(text.text) {}
    LogArg(bool value) : text_(value ? "true" : "false") {}
    template <std::integral T>
    LogArg(T value) : text_(std::to_string(value))
    {
    }
    LogArg(double value);

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Fills the pattern: each "%s", "%d" or "%v" takes the next argument, "%%"
// gives "%"; a verb without an argument left is printed as it stands.
std::string FormatMessage(std::string_view pattern, std::initializer_list<LogArg> args);

// "2019-Mar-05 14:03:07.12": the milliseconds follow a point only when they
// are not zero, with their trailing zeros removed.
std::string FormatLogTime(const std::tm& local_time, int milliseconds);

// "[<time>] [<module>] [<LEVEL>] <message>\n".
std::string FormatLogLine(std::string_view time, std::string_view module, LogLevel level,
                          std::string_view message);

// Where the lines go. Write gets one whole line and must not interleave it
// with lines written by other threads.
class LogOutput {
public:
    virtual ~LogOutput() = default;
    virtual void Write(std::string_view line) = 0;
};

// A log file, written with one system call per line; failures to write are
// ignored (the daemon goes on without its log).
class LogFile final : public LogOutput {
public:
    // Creates the file with exactly `mode` when missing; truncates it when
    // `truncate`, else appends.
    static Result<std::shared_ptr<LogFile>> Open(const std::string& path, mode_t mode, bool truncate);

    explicit LogFile(int fd) : fd_(fd) {}
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void Write(std::string_view line) override;
    void Close();

private:
    std::mutex lock_;
    int fd_;
};

class Logger {
public:
    explicit Logger(std::string module) : module_(std::move(module)) {}

    const std::string& Module() const { return module_; }
    void SetLevel(LogLevel level);
    LogLevel Level() const;
    // Whether a record of `level` would be written.
    bool IsEnabledFor(LogLevel level) const;

    void Log(LogLevel level, std::string_view pattern, std::initializer_list<LogArg> args);

    template <typename... A>
    void Critical(std::string_view pattern, const A&... args)
    {
        Log(LogLevel::Critical, pattern, {LogArg(args)...});
    }
    template <typename... A>
    void Error(std::string_view pattern, const A&... args)
    {
        Log(LogLevel::Error, pattern, {LogArg(args)...});
    }
    template <typename... A>
    void Warning(std::string_view pattern, const A&... args)
    {
        Log(LogLevel::Warning, pattern, {LogArg(args)...});
    }
    template <typename... A>
    void Notice(std::string_view pattern, const A&... args)
    {
        Log(LogLevel::Notice, pattern, {LogArg(args)...});
    }
    template <typename... A>
    void Info(std::string_view pattern, const A&... args)
    {
        Log(LogLevel::Info, pattern, {LogArg(args)...});
    }
    template <typename... A>
    void Debug(std::string_view pattern, const A&... args)
    {
        Log(LogLevel::Debug, pattern, {LogArg(args)...});
    }

private:
    std::string module_;
    std::atomic<int> level_{static_cast<int>(LogLevel::Info)};
};

// The process's logger for a component; made on first use, alive until the
// process ends, so components may keep the reference.
Logger& GetLogger(const std::string& module);

// Makes `output` the one output of every logger (a null output drops lines)
// and gives each named component `level`.
void ConfigureLogging(std::shared_ptr<LogOutput> output, const std::vector<std::string>& modules,
                      LogLevel level);

} // namespace common
