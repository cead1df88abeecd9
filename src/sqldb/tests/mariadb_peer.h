#pragma once

#include "hv_test/require_peer.h"

#include <string>
#include <sys/types.h>

namespace sqldb_test {

// A MariaDB server of the tests' own: a private data folder, a loopback
// port, a database "monitor" and a user "hv" with a password. Started once
// per test program and removed at exit.
class MariaDbPeer {
public:
    // The shared server, or nullptr with `why` set when it cannot run.
    static MariaDbPeer* Get(std::string& why);

    // user:password@tcp(127.0.0.1:port)/monitor
    std::string Source() const;
    int Port() const { return port_; }
    const std::string& Password() const { return password_; }

    // Ends the server at once, as a crash would.
    void Kill();
    // Starts it again on the same folder and port; false on failure.
    bool Restart();
    // Runs one statement as the server's administrator.
    bool Admin(const std::string& sql, std::string* failure = nullptr);

    ~MariaDbPeer();

private:
    MariaDbPeer() = default;
    bool start(std::string& why);
    bool wait_ready(std::string& why);

    std::string folder_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string password_ = "s3cret:@pw";
};

// A missing peer fails the test under CI and skips it elsewhere.
#define HV_REQUIRE_MARIADB(peer)                                                                             \
    std::string mariadb_why;                                                                                 \
    auto* peer = ::sqldb_test::MariaDbPeer::Get(mariadb_why);                                                \
    HV_REQUIRE_PEER(peer != nullptr, "MariaDB: " << mariadb_why)

} // namespace sqldb_test
