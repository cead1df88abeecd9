// hvmgrw and hvsyncw: run a management-side daemon detached, under the
// product account, with its locked pid file. One source, built once per
// daemon (HV_WRAPPER_TITLE, HV_WRAPPER_NAME, HV_WRAPPER_DAEMON).

#include "kernel_daemon/command_line.h"
#include "kernel_daemon/daemonize.h"
#include "kernel_daemon/predefined_paths.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

std::string text_of(const std::exception& e)
{
    const std::string text = e.what();
    return text.empty() ? "<not specified>" : text;
}

// Returns only in the starting process, once the child has exec'd the
// daemon; every failure is raised.
void run_daemon_unix(bool foreground, const std::string& user, const std::string& group)
{
    if (!foreground) {
        zrs::daemon_settings settings;
        settings.program_name = HV_WRAPPER_NAME;
        settings.pid_file_across_exec = true;
        if (zrs::daemonize(user, group, settings)) {
            zrs::wait_for_daemon_exec();
            return;
        }
    }
    const std::string path = zr::join_path(zr::predefined_paths().get_bin_path(), HV_WRAPPER_DAEMON);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    throw std::runtime_error("can not exec the child process " + path);
}

int run_daemon(bool foreground, const std::string& user, const std::string& group)
{
    try {
        run_daemon_unix(foreground, user, group);
        return 0;
    } catch (const zrs::daemon_start_failed& e) {
        // The child's own line; it went to the system log already.
        std::cerr << e.what();
        return 1;
    } catch (const std::exception& e) {
        const std::string message = "main - fatal exception, error: " + text_of(e);
        ::syslog(LOG_DAEMON | LOG_CRIT, "%s", message.c_str());
        // A detached child hands the line to the starting process.
        if (!zrs::report_daemon_start_failure(message))
            std::cerr << message;
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool foreground = false;
    std::string user;
    std::string group;
    int parsed = 0;
    try {
        parsed = zrs::process_args(argc, argv, std::string(HV_WRAPPER_TITLE) + zrs::product_version,
                                   foreground, user, group);
    } catch (const std::exception& e) {
        std::cerr << "unexpected error during step 1 (args check): " << e.what();
        return 1;
    }
    if (parsed == 0)
        return 1;
    if (parsed == 1)
        return 0;
    try {
        return run_daemon(foreground, user, group);
    } catch (const std::exception& e) {
        std::cerr << "unexpected error during step 2 (daemonize): " << e.what();
        return 1;
    }
}
