#pragma once

#include "kernel_daemon/zrlog.h"

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

// The filter daemon's process: entry, command line, daemonizing and the
// one-second main loop.
namespace hv {

// Set only by signal_handler; read and cleared by the main loop.
extern volatile std::sig_atomic_t g_should_reload;
extern volatile std::sig_atomic_t g_should_stop;

// The log level from hvicap.json, found by a textual scan (the file is not
// parsed as JSON here); 1 (info) on any problem.
zrlog::severity_level read_logging();
zrlog::severity_level read_logging(const std::string& settings_path);

// 0 rejected, 1 help or version printed, 2 run the daemon.
int process_args(int argc, char** argv, bool& foreground, std::string& user, std::string& group);

int run_daemon(zrlog::severity_level level, bool foreground, const std::string& user,
               const std::string& group);
void run_daemon_unix(zrlog::severity_level level, bool foreground, const std::string& user,
                     const std::string& group);
void run_daemon_unix_with_logging();

// One turn of the main loop without its pause: false when the daemon is to
// stop, otherwise calls `reload` when a reload is due.
bool main_loop_turn(const std::function<void()>& reload);

void signal_handler(int signal);

// The program's entry: returns the exit status.
int daemon_main(int argc, char** argv);

// Removes the working copies that the list engines leave under the temporary
// folder, when the run ends in order or by a failure.
class clearer {
public:
    explicit clearer(std::string temp_folder);
    ~clearer();
    clearer(const clearer&) = delete;
    clearer& operator=(const clearer&) = delete;

    void remove_temporary_engine_folders();
    static void remove(std::set<std::string>& folders);

private:
    std::string temp_folder;
};

// Folder-name prefixes of the engines' working copies, in removal order.
const std::vector<std::string>& temporary_folder_prefixes();

} // namespace hv
