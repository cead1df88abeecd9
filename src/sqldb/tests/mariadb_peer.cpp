/*
 * Runs a private MariaDB server for the tests, in its own temporary folder and on a loopback port.
 * Get sets it up once per process: install the data files, start the server, wait until it
 * answers, then create the database and user. Set-up statements go through Admin as root over the
 * Unix socket, while Source describes the TCP login for that user. Kill and Restart take the
 * server down hard and bring it back on the same data and port.
 */
#include "mariadb_peer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sqldb_test {

namespace {

const char* const server_program = "/usr/sbin/mariadbd";
const char* const install_program = "/usr/bin/mariadb-install-db";

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
// socket is closed so that the server can bind the port itself. Returns 0 on failure.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Waits for the program to end and returns its exit code, or -1 if a signal ended it. The child
// reports 126 when its output cannot be redirected and 127 when the program cannot be executed. It
// leaves through _exit so that the parent's exit handlers and buffered output are not run twice.
int run(const std::vector<std::string>& argv, const std::string& output)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null entry.
        args.push_back(nullptr);
        if (std::freopen(output.c_str(), "a", stdout) == nullptr ||
            std::freopen(output.c_str(), "a", stderr) == nullptr)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the last 2000 bytes, where a failure is most likely to show: a 5000-byte log is cut from
// offset 3000. A file that cannot be opened gives an empty text.
std::string tail(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Filled only after the whole set-up has succeeded. Its destruction at normal program exit stops
// the server and removes the folder.
std::unique_ptr<MariaDbPeer> shared_peer;
std::string shared_failure;

} // namespace

// Returns null and fills why when set-up failed. The outcome is kept, so later calls repeat the
// same answer instead of trying again. The peer stays owned by shared_peer, and callers must not
// delete it.
MariaDbPeer* MariaDbPeer::Get(std::string& why)
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (::access(server_program, X_OK) != 0 || ::access(install_program, X_OK) != 0) {
            shared_failure = "mariadb-server is not installed";
            return;
        }
        // Held locally until the end, so an early return destroys the peer and cleans up what was
        // already started.
        std::unique_ptr<MariaDbPeer> peer(new MariaDbPeer());
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/hv-mariadb-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            shared_failure = std::strerror(errno);
            return;
        }
        peer->folder_ = pattern;
        peer->port_ = free_port();
        const std::string log = peer->folder_ + "/install.log";
        // The "normal" root login has an empty password, which Admin relies on.
        if (run({install_program, "--no-defaults", "--datadir=" + peer->folder_ + "/data",
                 // Servers bootstrapping side by side clash over temporary tables in a shared /tmp.
                 "--tmpdir=" + peer->folder_, "--user=root", "--auth-root-authentication-method=normal",
                 "--skip-test-db"},
                log) != 0) {
            shared_failure = "mariadb-install-db failed: " + tail(log);
            return;
        }
        if (!peer->start(shared_failure))
            return;
        std::string failure;
        // The order matters, as the grant needs the user to exist; the first failure skips the
        // rest. The user is tied to the numeric loopback address because the server runs with
        // --skip-name-resolve and does not match clients by host name.
        if (!peer->Admin("CREATE DATABASE monitor", &failure) ||
            !peer->Admin("CREATE USER 'hv'@'127.0.0.1' IDENTIFIED BY '" + peer->password_ + "'", &failure) ||
            !peer->Admin("GRANT ALL ON monitor.* TO 'hv'@'127.0.0.1'", &failure)) {
            shared_failure = failure;
            return;
        }
        shared_peer = std::move(peer);
    });
    why = shared_failure;
    return shared_peer.get();
}

std::string MariaDbPeer::Source() const
{
    return "hv:" + password_ + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/monitor";
}

// Also used by Restart, so it relies on folder_ and port_ set by Get. The child gets its own
// process group, so a Ctrl-C at the terminal is not delivered to the server.
bool MariaDbPeer::start(std::string& why)
{
    const std::string log = folder_ + "/server.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // --no-defaults must come first and keeps the machine's own configuration out. With a
        // flush setting of 2, commits are written to the system at once but synced about once a
        // second, so they outlive a killed server process, though not a system crash.
        std::vector<std::string> argv = {server_program,
                                         "--no-defaults",
                                         "--datadir=" + folder_ + "/data",
                                         "--socket=" + folder_ + "/socket",
                                         "--pid-file=" + folder_ + "/server.pid",
                                         "--tmpdir=" + folder_,
                                         "--port=" + std::to_string(port_),
                                         "--bind-address=127.0.0.1",
                                         "--skip-name-resolve",
                                         "--user=root",
                                         "--log-error=" + log,
                                         "--innodb-buffer-pool-size=256M",
                                         "--innodb-log-file-size=256M",
                                         "--innodb-flush-log-at-trx-commit=2",
                                         "--skip-log-bin"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::setpgid(0, 0);
        // Appending keeps the output of earlier runs, so after a Restart the log holds both.
        if (std::freopen(log.c_str(), "a", stdout) == nullptr ||
            std::freopen(log.c_str(), "a", stderr) == nullptr)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
    return wait_ready(why);
}

// Polls for up to 60 seconds, until a real query succeeds. On a timeout the process keeps running
// and pid_ stays set, so Kill or the destructor can still end it.
bool MariaDbPeer::wait_ready(std::string& why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG this returns 0 while the server runs. Once it returns the pid, the process
        // has been reaped and the number may be reused, so pid_ is cleared to keep later signals
        // from hitting a stranger.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "mariadbd ended: " + tail(folder_ + "/server.log");
            return false;
        }
        if (Admin("SELECT 1"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "mariadbd did not answer: " + tail(folder_ + "/server.log");
    return false;
}

// Opens a new connection for each call, so nothing is left stale by a Restart. failure may be null
// when the caller does not need the reason.
bool MariaDbPeer::Admin(const std::string& sql, std::string* failure)
{
    MYSQL* db = mysql_init(nullptr);
    const std::string socket = folder_ + "/socket";
    bool ok = mysql_real_connect(db, nullptr, "root", "", nullptr, 0, socket.c_str(), 0) != nullptr &&
              mysql_real_query(db, sql.data(), sql.size()) == 0;
    if (ok) {
        // Statements without rows, such as CREATE, yield a null result here.
        if (MYSQL_RES* result = mysql_store_result(db))
            mysql_free_result(result);
    } else if (failure != nullptr) {
        *failure = mysql_error(db);
    }
    // Must come after mysql_error, whose text lives in the handle.
    mysql_close(db);
    return ok;
}

// SIGKILL allows no orderly shutdown, as in a crash. Waiting for the process ensures that it has
// released its port and data files before Restart goes on.
void MariaDbPeer::Kill()
{
    // Without this test, a pid_ of -1 would make kill signal all processes it is permitted to
    // reach.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// The new server recovers from the data files that the killed one left behind. The reason for a
// failure is dropped, and callers see just false.
bool MariaDbPeer::Restart()
{
    Kill();
    std::string why;
    return start(why);
}

MariaDbPeer::~MariaDbPeer()
{
    // SIGTERM asks for an orderly shutdown, and the wait keeps the folder in place until the
    // server has stopped writing to it.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The error_code form of remove_all reports file system failures here instead of throwing out
    // of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

} // namespace sqldb_test
