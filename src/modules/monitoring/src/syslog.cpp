/*
 * Sends text lines to the local syslog daemon over a Unix socket. New connects to the first socket
 * that answers, Info formats and sends a line, and a failed send makes Info reconnect and try once
 * more. The descriptor fd_ is the shared state: -1 means closed, and Info can recover from that
 * too.
 */
#include "monitoring/syslog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace monitoring {

namespace {

// Facility daemon (3) and severity info (6): the lines are the daemon's own
// and must not pass for the kernel's.
constexpr int priority = 3 * 8 + 6;
constexpr const char* tag = "halvetra";

int open_socket(const std::string& path, int type)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the memcpy below copies along.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps the descriptor out of programs the process starts.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and connect reports the reason from it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

const std::vector<std::string>& SysLogImpl::DefaultSockets()
{
    static const std::vector<std::string> sockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};
    return sockets;
}

SysLogImpl::SysLogImpl(std::vector<std::string> sockets) : sockets_(std::move(sockets)) {}

SysLogImpl::~SysLogImpl()
{
    Close();
}

common::Error SysLogImpl::connect()
{
    Close();
    int last_error = ENOENT;
    for (const auto& path : sockets_) {
        // A daemon's socket accepts one type only, so both are tried on each path, datagram first.
        for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
            fd_ = open_socket(path, type);
            if (fd_ >= 0)
                return {};
            // Only the reason of the last attempt is reported; ENOENT stands when the list of
            // paths is empty.
            last_error = errno;
        }
    }
    return common::Error(std::string("Unix syslog delivery error: ") + std::strerror(last_error));
}

common::Error SysLogImpl::New()
{
    return connect();
}

std::string SysLogImpl::Format(std::string_view text, long now, int pid)
{
    const std::time_t seconds = now;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    // %e pads the day with a blank, as the traditional syslog time stamp expects.
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string message =
        "<" + std::to_string(priority) + ">" + stamp + " " + tag + "[" + std::to_string(pid) + "]: ";
    message += text;
    // The newline marks the end of a message on a stream socket, which has no message borders of
    // its own.
    if (message.empty() || message.back() != '\n')
        message += '\n';
    return message;
}

common::Error SysLogImpl::write(const std::string& message)
{
    if (fd_ < 0)
        return common::Error("syslog connection is closed");
    // MSG_NOSIGNAL turns a vanished stream peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    const ssize_t sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) != message.size())
        return common::Error(std::string("syslog send: ") + std::strerror(errno));
    return {};
}

common::Error SysLogImpl::Info(std::string_view text)
{
    // Formatted once, so a retry carries the original time.
    const std::string message =
        Format(text, static_cast<long>(std::time(nullptr)), static_cast<int>(::getpid()));
    if (!write(message))
        return {};
    // The daemon may have restarted: one new connection, one more try.
    if (auto error = connect())
        return error;
    return write(message);
}

void SysLogImpl::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting to -1 makes a second Close harmless and lets write notice the closed state.
    fd_ = -1;
}

} // namespace monitoring
