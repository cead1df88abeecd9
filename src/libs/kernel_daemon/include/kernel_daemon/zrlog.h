#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

// The filter daemon's logging library: records are built by the caller's
// thread without a lock and handed to every registered sink when the last
// handle to them goes away.
namespace zrlog {

enum class severity_level : std::int32_t { debug = 0, info = 1, warning = 2, error = 3 };

struct fileinfo {
    const char* path;
};
struct lineinfo {
    std::int64_t line;
};

class stream {
public:
    explicit stream(bool need_fileinfo) : need_fileinfo_(need_fileinfo) {}

    template <typename T>
    stream& operator<<(const T& value)
    {
        buffer_ << value;
        return *this;
    }
    stream& operator<<(const fileinfo& info);
    stream& operator<<(const lineinfo& info);

    std::string str() const { return buffer_.str(); }

private:
    bool need_fileinfo_;
    std::ostringstream buffer_;
};

class record {
public:
    record(severity_level level, bool need_fileinfo);
    ~record();
    record(const record&) = delete;
    record& operator=(const record&) = delete;

    bool pending = true;
    zrlog::stream stream;
    severity_level level;
};

class isink {
public:
    virtual ~isink() = default;
    // Called for every completed record; may raise, the caller drops the failure.
    virtual void write(severity_level level, const std::string& message) = 0;
};

// Appends one dated line per record; the file is opened and closed for every
// line so a rotated or deleted log is simply created again.
class file_sink final : public isink {
public:
    explicit file_sink(std::string path);
    void write(severity_level level, const std::string& message) override;

private:
    std::string path_;
    std::mutex cs_;
};

class syslog_sink final : public isink {
public:
    explicit syslog_sink(std::string ident);
    ~syslog_sink() override;
    void write(severity_level level, const std::string& message) override;

private:
    std::string ident_; // openlog keeps the pointer, so the text lives here
};

struct record_factory {
    static void set_mininum_severity(severity_level level);
    static void set_need_fileinfo(bool on);
    // Empty handle when `level` is below the minimum: nothing is formatted then.
    static std::shared_ptr<record> create_record(severity_level level);
};

struct sink_factory {
    static std::shared_ptr<isink> create_file_sink(const std::string& path);
    static std::shared_ptr<isink> create_syslog_sink(const std::string& ident);
};

struct logger {
    static void add_sink(std::shared_ptr<isink> sink);
    static void clear_sinks();
    static void write(severity_level level, const std::string& message);
};

// The level word of the file sink ("debg", "info", "warn", "erro").
const char* level_word(severity_level level);
// The time text of the file sink, e.g. "2016-Mar-09 14:03:07".
std::string format_local_time(std::int64_t seconds_since_epoch);

} // namespace zrlog

// The one statement form: the streaming body runs once, and only when a record
// was handed out, so records below the minimum are never formatted.
// ZRLOG_FROM names the source path itself (for records reported on behalf of
// another component).
#define ZRLOG_FROM(level, path)                                                                              \
    for (auto zrlog_record_ = ::zrlog::record_factory::create_record(level);                                 \
         zrlog_record_ && zrlog_record_->pending; zrlog_record_->pending = false)                            \
    zrlog_record_->stream << ::zrlog::fileinfo{path} << ::zrlog::lineinfo{__LINE__} << " "

#define ZRLOG(level) ZRLOG_FROM(level, __FILE__)

#define ZRLOG_DEBUG ZRLOG(::zrlog::severity_level::debug)
#define ZRLOG_INFO ZRLOG(::zrlog::severity_level::info)
#define ZRLOG_WARN ZRLOG(::zrlog::severity_level::warning)
#define ZRLOG_ERROR ZRLOG(::zrlog::severity_level::error)
