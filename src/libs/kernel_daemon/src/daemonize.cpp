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

namespace zrs {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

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

} // namespace

bool daemonize(const std::string& user, const std::string& group, const daemon_settings& settings)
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

    const pid_t pid = ::fork();
    if (pid < 0)
        fail("main: can not fork off parent");
    if (pid > 0)
        return true;

    const std::string pid_path =
        zr::join_path(zr::join_path(zr::predefined_paths().get_var_path(), "run"), settings.program_name + ".pid");
    const int fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

} // namespace zrs
