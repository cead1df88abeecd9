#pragma once

#include "common/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace monitoring {

// Messages to the local system log daemon over its Unix socket, with
// facility daemon, severity info and the tag "halvetra".
class SysLogImpl {
public:
    // The sockets tried in turn when none is given.
    static const std::vector<std::string>& DefaultSockets();

    explicit SysLogImpl(std::vector<std::string> sockets = DefaultSockets());
    ~SysLogImpl();
    SysLogImpl(const SysLogImpl&) = delete;
    SysLogImpl& operator=(const SysLogImpl&) = delete;

    // Connects to the first socket that answers; fails when none does.
    common::Error New();
    // Sends one message; a failed send is tried once more on a new connection.
    common::Error Info(std::string_view text);
    void Close();

    // "<30>Jan  2 15:04:05 halvetra[<pid>]: <text>" ending in one line feed.
    static std::string Format(std::string_view text, long now, int pid);

private:
    common::Error connect();
    common::Error write(const std::string& message);

    std::vector<std::string> sockets_;
    int fd_ = -1;
};

} // namespace monitoring
