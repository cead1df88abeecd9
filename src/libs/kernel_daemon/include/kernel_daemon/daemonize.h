#pragma once

#include <stdexcept>
#include <string>

namespace zrs {

using signal_handler_fn = void (*)(int);

// How one program daemonizes: the pid file is var/run/<program_name>.pid and,
// when `handler` is set, it is installed for SIGHUP and SIGTERM.
struct daemon_settings {
    std::string program_name = "hvicapd";
    signal_handler_fn handler = nullptr;
    // Keeps the locked pid file open across exec, so a program the daemon
    // execs (the wrappers' daemons) holds the lock.
    bool pid_file_across_exec = false;
};

// Switches to the product account, forks, and in the child takes the locked
// pid file and detaches. Returns true in the starting process, false in the
// daemon; raises std::runtime_error with a fixed message on any failure.
//
// The starting process should then call wait_for_daemon_start(), and the
// daemon report_daemon_started() or report_daemon_start_failure(), so that
// the command that started it learns whether the start worked. The pipe is
// closed on exec, so a wrapper that execs its daemon reports before it.
bool daemonize(const std::string& user, const std::string& group, const daemon_settings& settings);

// Steps of daemonize that change the account: the group first (with the
// account's supplementary groups when run by root), then the user. Raises
// with the same messages as daemonize.
void switch_user(const std::string& user, const std::string& group);

// Raised in the starting process when the daemon failed its start-up; the
// text is the whole line the daemon reported (it has already gone to the
// system log).
class daemon_start_failed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starting process: blocks until the daemon reports, and raises
// daemon_start_failed when it reported a failure or ended without a word.
void wait_for_daemon_start();

// What wait_for_daemon_start does with the pipe's read end: reads the
// verdict to the end of input, closes `fd`, and raises as above.
void read_start_verdict(int fd);

// Starting process of a wrapper: blocks until the child has exec'd its
// program (the pipe closes unread) and raises daemon_start_failed with the
// child's line when it reported a failure instead.
void wait_for_daemon_exec();

// 0 rejected (the error printed), 1 help or version printed, 2 run: the
// command line of the daemon and the wrappers; an empty title keeps the
// filter daemon's help caption.
int process_args(int argc, char** argv, const std::string& title, bool& foreground, std::string& user,
                 std::string& group);

// Daemon: the start-up is complete; the starting process ends with status 0.
// Does nothing when nobody waits (foreground, or reported already).
void report_daemon_started();

// Daemon: the start-up failed with `line`, which the starting process prints.
// Returns false when nobody waits, so the caller prints it itself.
bool report_daemon_start_failure(const std::string& line);

// Daemon: removes the pid file daemonize() wrote, at a clean stop. Does
// nothing in the foreground.
void remove_pid_file();

} // namespace zrs
