#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace history {

// The few file operations the monitor needs, behind an interface so tests
// can make the disk fill up or stall at a chosen moment.
class ifile_system {
public:
    virtual ~ifile_system() = default;

    // Creates or truncates `path` (mode 0640) and writes all of `text`.
    // Succeeds only when every byte was written and the file closed cleanly.
    virtual std::error_code write_file(const std::string& path, std::string_view text) = 0;
    // Moves `from` to `to` within one folder, atomically.
    virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
    // Removes `path`; a missing file is not an error.
    virtual std::error_code remove(const std::string& path) = 0;
    // True when something exists at `path`; an unreadable status is an error.
    virtual bool exists(const std::string& path, std::error_code& ec) = 0;
};

// The real file system (POSIX calls).
std::shared_ptr<ifile_system> local_file_system();

} // namespace history
