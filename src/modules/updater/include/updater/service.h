#pragma once

#include "common/error.h"
#include "updater/config.h"

#include <string>

namespace updater {

// The client of the definitions server over HTTPS: the server certificate is
// checked against the system's roots, a proxy comes from the usual
// environment variables, redirects are followed to https addresses only, and
// the credential never goes to another host than the one asked.
class Service {
public:
    explicit Service(const Config& config);

    // Writes the answer's body to `local_path` (created or truncated); only
    // status 200 succeeds, and the file then keeps whatever body came.
    [[nodiscard]] common::Error Download(const std::string& url, const std::string& local_path) const;
    // Sends the file as the one part "file" of a multipart/form-data POST,
    // under its base name.
    [[nodiscard]] common::Error Upload(const std::string& local_path, const std::string& url) const;

    const std::string& UserAgent() const { return user_agent_; }

private:
    std::string user_agent_;
    std::string auth_token_;
};

} // namespace updater
