#include "hvicapd/daemon_unix.h"

#include "hvicapd/application.h"
#include "kernel_daemon/command_line.h"
#include "kernel_daemon/daemonize.h"
#include "kernel_daemon/predefined_paths.h"

#include <boost/filesystem.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <syslog.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace hv {

volatile std::sig_atomic_t g_should_reload = 1;
volatile std::sig_atomic_t g_should_stop = 0;

namespace {

const char* text_of(const std::exception& e)
{
    const char* what = e.what();
    return (what != nullptr && *what != '\0') ? what : "<not specified>";
}

// Directories directly under `folder` whose path starts with folder/prefix,
// compared without regard to case.
std::set<std::string> find_temporary_engine_folders(const std::string& folder, const std::string& prefix)
{
    const std::string prefix_path = (fs::path(folder) / prefix).string();
    const std::locale loc;
    auto upper = [&loc](char c) { return std::toupper(c, loc); };

    std::set<std::string> found;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        if (!fs::is_directory(it->path()))
            continue;
        const std::string path = it->path().string();
        if (path.size() < prefix_path.size())
            continue;
        bool match = true;
        for (size_t i = 0; i < prefix_path.size() && match; ++i)
            match = upper(path[i]) == upper(prefix_path[i]);
        if (match)
            found.insert(path);
    }
    return found;
}

} // namespace

const std::vector<std::string>& temporary_folder_prefixes()
{
    // The first three are the ad-block, privacy and domain-list copies; the
    // others are the category, custom-list and video-site list copies, which
    // would otherwise pile up after every crash.
    static const std::vector<std::string> prefixes{"adblock_",        "privacy_", "domains_",
                                                   "categories_",     "custom_",  "yt_comments_",
                                                   "yt_suggestions_", "yt_other_"};
    return prefixes;
}

zrlog::severity_level read_logging()
{
    return read_logging(
        zr::join_path(zr::join_path(zr::predefined_paths().get_etc_path(), "trelvik"), "hvicap.json"));
}

zrlog::severity_level read_logging(const std::string& settings_path)
{
    using zrlog::severity_level;
    try {
        std::ifstream file(settings_path, std::ios::binary);
        if (!file)
            return severity_level::info;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (text.size() > 4096)
            throw std::runtime_error("hvicap.json file is too big");

        static const std::string key = "\"icap_logging\":";
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return severity_level::info;
        const size_t p = at + key.size();
        if (p >= text.size() - 1)
            return severity_level::info;
        // The value ends at a comma, at the closing brace (the key is the
        // last member) or at white space.
        static const char* const blanks = " \t\n\v\f\r";
        const size_t start = text.find_first_not_of(blanks, p);
        if (start == std::string::npos)
            return severity_level::info;
        const size_t end = text.find_first_of(std::string(blanks) + ",}", start);
        if (end == std::string::npos)
            return severity_level::info;
        const std::string value = text.substr(start, end - start);
        if (value == "0")
            return severity_level::debug;
        if (value == "2")
            return severity_level::warning;
        if (value == "3")
            return severity_level::error;
        return severity_level::info;
    } catch (...) {
        return severity_level::info;
    }
}

int process_args(int argc, char** argv, bool& foreground, std::string& user, std::string& group)
{
    return zrs::process_args(argc, argv, "", foreground, user, group);
}

void signal_handler(int signal)
{
    if (signal == SIGHUP)
        g_should_reload = 1;
    else if (signal == SIGTERM)
        g_should_stop = 1;
}

bool main_loop_turn(const std::function<void()>& reload)
{
    if (g_should_stop)
        return false;
    if (g_should_reload) {
        // Cleared before the build: a SIGHUP that arrives while it runs asks
        // for one more.
        g_should_reload = 0;
        reload();
    }
    return true;
}

void run_daemon_unix_with_logging()
{
    ZRLOG_INFO << "Halvetra " << zrs::product_version << " is starting...";
    clearer guard(zr::predefined_paths().get_temp_path());
    auto app = std::make_unique<application>();
    ZRLOG_INFO << "Halvetra is started";

    const auto reload = [&app] {
        app->do_reload();
        // The first build of the filtering services ends the start-up.
        zrs::report_daemon_started();
    };
    while (main_loop_turn(reload))
        ::sleep(1);

    app->stop();
    ZRLOG_INFO << "Halvetra is stopped";
    app.reset();
    zrs::remove_pid_file();
}

void run_daemon_unix(zrlog::severity_level level, bool foreground, const std::string& user,
                     const std::string& group)
{
    if (foreground) {
        // Root never runs the filter itself; signals and the pid file stay
        // as they are in the foreground.
        if (::geteuid() == 0)
            zrs::switch_user(user, group);
    } else if (zrs::daemonize(user, group, zrs::daemon_settings{"hvicapd", &signal_handler})) {
        zrs::wait_for_daemon_start();
        return;
    }

    const std::string log_path = zr::join_path(zr::predefined_paths().get_log_path(), "error.log");
    // A daemon that cannot write its log would run with nobody told of its
    // errors: refuse to start instead, on standard error.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (log_fd < 0)
        throw std::runtime_error("main - cannot write the log file " + log_path + " - " +
                                 std::strerror(errno));
    ::close(log_fd);
    zrlog::logger::add_sink(zrlog::sink_factory::create_file_sink(log_path));
    zrlog::record_factory::set_mininum_severity(level);
    try {
        run_daemon_unix_with_logging();
        zrlog::logger::clear_sinks();
    } catch (const std::exception& e) {
        ZRLOG_ERROR << "unexpected exception in daemon: " << text_of(e);
        zrlog::logger::clear_sinks();
        throw;
    }
}

int run_daemon(zrlog::severity_level level, bool foreground, const std::string& user,
               const std::string& group)
{
    try {
        run_daemon_unix(level, foreground, user, group);
        return 0;
    } catch (const zrs::daemon_start_failed& e) {
        // The daemon's own line; it has been sent to the system log already.
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        const std::string message = std::string("main - fatal exception, error: ") + text_of(e);
        ::syslog(LOG_DAEMON | LOG_CRIT, "%s", message.c_str());
        // A daemon still starting hands the line to the command that started
        // it, which prints it once.
        if (!zrs::report_daemon_start_failure(message))
            std::cerr << message << std::endl;
        return 1;
    }
}

int daemon_main(int argc, char** argv)
{
    const zrlog::severity_level level = read_logging();
    bool foreground = false;
    std::string user;
    std::string group;
    int parsed;
    try {
        parsed = process_args(argc, argv, foreground, user, group);
    } catch (const std::exception& e) {
        std::cerr << "unexpected error during step 1 (arguments check): " << text_of(e) << std::endl;
        return 1;
    }
    if (parsed == 0)
        return 1;
    if (parsed == 1)
        return 0;
    try {
        return run_daemon(level, foreground, user, group);
    } catch (const std::exception& e) {
        std::cerr << "unexpected error during step 2 (daemonize): " << text_of(e) << std::endl;
        return 1;
    }
}

clearer::clearer(std::string folder) : temp_folder(std::move(folder)) {}

clearer::~clearer()
{
    remove_temporary_engine_folders();
}

void clearer::remove_temporary_engine_folders()
{
    try {
        std::vector<std::set<std::string>> found;
        for (const auto& prefix : temporary_folder_prefixes())
            found.push_back(find_temporary_engine_folders(temp_folder, prefix));
        for (auto& folders : found)
            remove(folders);
    } catch (...) {
        // A missing or unreadable temporary folder simply skips the clean-up.
    }
}

void clearer::remove(std::set<std::string>& folders)
{
    while (!folders.empty()) {
        boost::system::error_code ignored;
        fs::remove_all(*folders.begin(), ignored);
        folders.erase(folders.begin());
    }
}

} // namespace hv
