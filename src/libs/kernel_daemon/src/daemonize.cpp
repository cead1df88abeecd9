#include "kernel_daemon/daemonize.h"

#include "kernel_daemon/predefined_paths.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zrs {
namespace {

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// Keeps later files and sockets off descriptors 0-2, so a stray write to
// standard output can never land in a log or a client connection.
void attach_standard_streams_to_null()
{
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        if (fd != null_fd)
            ::dup2(null_fd, fd);
    if (null_fd > 2)
        ::close(null_fd);
}

// The start-up pipe: the daemon writes one verdict ('0' started, or '1' and
// the fatal line) and closes it; the starting process reads to the end.
int g_start_read = -1;
int g_start_write = -1;
// The daemon's pid file, once it holds the lock on it.
std::string g_pid_path;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool report(const std::string& verdict)
{
    if (g_start_write < 0)
        return false;
    // The starting process may have been killed meanwhile; that must not
    // kill the daemon with SIGPIPE.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    const bool sent = write_all(g_start_write, verdict);
    ::signal(SIGPIPE, previous);
    close_fd(g_start_write);
    return sent;
}

// All the starting daemon wrote before its end of the pipe closed; closes fd.
std::string read_verdict(int fd)
{
    std::string verdict;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        verdict.append(buffer, static_cast<size_t>(n));
    }
    close_fd(fd);
    return verdict;
}

} // namespace

void switch_user(const std::string& user, const std::string& group)
{
    if (user.empty())
        fail("main: user is empty");
    if (group.empty())
        fail("main: group is empty");

    const passwd* account = ::getpwnam(user.c_str());
    const uid_t uid = account ? account->pw_uid : 0;
    const struct group* grp = ::getgrnam(group.c_str());
    const gid_t gid = grp ? grp->gr_gid : 0;
    if (account == nullptr)
        fail("main: can not getpwnam() for user " + user);
    if (grp == nullptr)
        fail("main: can not getgrnam() for group " + group);

    // A daemon started by root must not keep root's supplementary groups.
    if (::geteuid() == 0 && ::initgroups(user.c_str(), gid) != 0)
        fail("main: can not setgid to " + group);
    if (::setgid(gid) != 0)
        fail("main: can not setgid to " + group);
    if (::setuid(uid) != 0)
        fail("main: can not setuid to " + user);
}

void wait_for_daemon_start()
{
    if (g_start_read < 0)
        return;
    const int fd = std::exchange(g_start_read, -1);
    read_start_verdict(fd);
}

void read_start_verdict(int fd)
{
    const std::string verdict = read_verdict(fd);
    // Nothing at all means the daemon died before it could say a word.
    if (verdict == "0")
        return;
    if (verdict.size() > 1 && verdict[0] == '1')
        throw daemon_start_failed(verdict.substr(1));
    throw daemon_start_failed(
        "main - fatal exception, error: main: the daemon ended before it finished starting");
}

void wait_for_daemon_exec()
{
    if (g_start_read < 0)
        return;
    const std::string verdict = read_verdict(std::exchange(g_start_read, -1));
    // The pipe closes on exec: nothing read means the program runs.
    if (verdict.size() > 1 && verdict[0] == '1')
        throw daemon_start_failed(verdict.substr(1));
}

void report_daemon_started()
{
    report("0");
}

bool report_daemon_start_failure(const std::string& line)
{
    return report("1" + line);
}

bool daemonize(const std::string& user, const std::string& group, const daemon_settings& settings)
{
    switch_user(user, group);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("main: can not fork off parent");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        fail("main: can not fork off parent");
    }
    if (pid > 0) {
        ::close(ends[1]);
        g_start_read = ends[0];
        return true;
    }
    ::close(ends[0]);
    g_start_write = ends[1];

    const std::string pid_path = zr::join_path(zr::join_path(zr::predefined_paths().get_var_path(), "run"),
                                               settings.program_name + ".pid");
    const int fd =
        ::open(pid_path.c_str(), O_RDWR | O_CREAT | (settings.pid_file_across_exec ? 0 : O_CLOEXEC), 0644);
    if (fd < 0)
        fail("main: unable to create pid file " + pid_path + " - " + std::strerror(errno));
    if (::lockf(fd, F_TLOCK, 0) != 0)
        fail("main: can not flock the pid file");

    const std::string text = std::to_string(::getpid()) + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 || static_cast<size_t>(written) != text.size())
        fail("main: can not write pid to pid file");
    // The file is not truncated before the lock is held; cut what a longer
    // pid of an earlier run left behind.
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        fail("main: can not write pid to pid file");
    g_pid_path = pid_path;

    // Files the daemon creates are never writable by others.
    ::umask(027);
    if (::chdir("/") != 0)
        fail("main: can not chdir to root directory");
    if (::setsid() < 0)
        fail("main: can not setsid");

    ::close(0);
    ::close(1);
    ::close(2);
    attach_standard_streams_to_null();

    if (settings.handler != nullptr) {
        ::signal(SIGHUP, settings.handler);
        ::signal(SIGTERM, settings.handler);
    }
    ::signal(SIGPIPE, SIG_IGN);
    return false;
}

void remove_pid_file()
{
    // The descriptor stays open, so the lock is held until the process ends;
    // a new daemon that starts in between creates a new file.
    if (!g_pid_path.empty())
        ::unlink(g_pid_path.c_str());
    g_pid_path.clear();
}

} // namespace zrs
