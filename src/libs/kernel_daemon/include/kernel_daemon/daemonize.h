#pragma once

#include <string>

namespace zrs {

using signal_handler_fn = void (*)(int);

// How one program daemonizes: the pid file is var/run/<program_name>.pid and,
// when `handler` is set, it is installed for SIGHUP and SIGTERM.
struct daemon_settings {
    std::string program_name = "hvicapd";
    signal_handler_fn handler = nullptr;
};

// Switches to the product account, forks, and in the child takes the locked
// pid file and detaches. Returns true in the starting process, false in the
// daemon; raises std::runtime_error with a fixed message on any failure.
bool daemonize(const std::string& user, const std::string& group, const daemon_settings& settings);

} // namespace zrs
