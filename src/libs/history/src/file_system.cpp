/*
 * Carries out the library's file operations with POSIX calls and hands out one shared object for
 * them. Failures come back as error codes taken from errno. Writing replaces a file's content in
 * place, so a caller whose readers must see only whole files writes under a work name and renames
 * afterwards.
 */
#include "history/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace history {

namespace {

// Call this directly after the failed call, before another one can change errno.
std::error_code last_error()
{
    return {errno, std::generic_category()};
}

class local_file_system_impl final : public ifile_system {
public:
    std::error_code write_file(const std::string& path, std::string_view text) override
    {
        // The management daemon runs as the same account; nobody else reads events.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (fd < 0) {
            return last_error();
        }
        std::error_code ec;
        struct stat st {};
        // A file left from an earlier run keeps its old mode through O_TRUNC.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0640) {
            // fchmod ignores the umask, so a new file that open made 0600 under umask 077 also
            // ends up 0640.
            if (::fchmod(fd, 0640) != 0) {
                ec = last_error();
            }
        }
        const char* p = text.data();
        std::size_t left = text.size();
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // earlier fchmod error skips it.
        while (!ec && left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ec = last_error();
            } else if (n == 0) {
                // Without this, a zero count could keep the loop going for ever.
                ec = std::make_error_code(std::errc::io_error);
            } else {
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        // Some file systems report a full disk only when the file is closed.
        if (::close(fd) != 0 && !ec) {
            ec = last_error();
        }
        return ec;
    }

    std::error_code rename(const std::string& from, const std::string& to) override
    {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return last_error();
        }
        return {};
    }

    std::error_code remove(const std::string& path) override
    {
        // A file that is already gone counts as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return last_error();
        }
        return {};
    }

    bool exists(const std::string& path, std::error_code& ec) override
    {
        ec.clear();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            return true;
        }
        // A missing path is a plain no. Other failures, such as EACCES, also return false but set
        // ec, so callers look at both.
        if (errno != ENOENT && errno != ENOTDIR) {
            ec = last_error();
        }
        return false;
    }
};

} // namespace

std::shared_ptr<ifile_system> local_file_system()
{
    static const auto instance = std::make_shared<local_file_system_impl>();
    return instance;
}

} // namespace history
