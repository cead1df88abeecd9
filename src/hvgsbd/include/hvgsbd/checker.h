#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "hvgsbd/config.h"
#include "lookupd/frame.h"
#include "safebrowsing/browser.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hvgsbd {

// The client settings hvgsbd hands the Safe Browsing client: the switched-on
// lists, the database under var/spool/safe_browsing, the client's identity.
safebrowsing::Config BrowserConfig(const common::BuildIdentity& build, const Config& config);

// The URL check worker. Without an API key it builds no client and every URL
// is safe.
class Checker final : public lookupd::Worker {
public:
    // `browser` overrides the settings handed to the client (tests).
    static common::Result<std::shared_ptr<Checker>> New(const common::BuildIdentity& build, Config config,
                                                        const safebrowsing::Config* browser = nullptr);

    common::Result<std::vector<std::vector<safebrowsing::URLThreat>>>
    LookupURLs(const std::vector<std::string>& urls);
    std::pair<safebrowsing::Stats, common::Error> Status();
    // Changes nothing: the client stays as built at start.
    common::Error Reload(const Config& config);

    lookupd::Routes MakeRoutes() override;
    void Stop() override;

    void ServeCheck(lookupd::Request& request, lookupd::Response& response);
    void ServeStatus(lookupd::Request& request, lookupd::Response& response);

private:
    explicit Checker(Config config) : config_(std::move(config)) {}

    std::mutex lock_;
    Config config_;
    std::shared_ptr<safebrowsing::Browser> browser_;
};

} // namespace hvgsbd
