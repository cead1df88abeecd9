#pragma once

#include "common/error.h"
#include "common/json.h"
#include "hvytgd/cache.h"
#include "hvytgd/config.h"
#include "hvytgd/youtube_api.h"
#include "lookupd/frame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace hvytgd {

struct DuRozedStatus {
    std::uint64_t SuccededRequestsTotal = 0;
    std::uint64_t FailedRequestsTotal = 0;
    std::uint64_t RequestsViaYouTubeApi = 0;
    std::uint64_t RequestsViaCache = 0;
    std::uint64_t CachedEntries = 0;
};

// The video lookup worker: cache first, then the API.
class DuRozed final : public lookupd::Worker {
public:
    // `source` defaults to the API at the configured endpoint.
    DuRozed(Config config, VideoSource source = {});

    common::Result<common::Json> FindVideoById(const std::string& id);
    DuRozedStatus Status();
    // Only the API key takes effect.
    common::Error Reload(const Config& config);

    lookupd::Routes MakeRoutes() override;
    // Saves the cache, so nothing added since the last save is lost.
    void Stop() override;

    void ServeFind(lookupd::Request& request, lookupd::Response& response);
    void ServeStatus(lookupd::Request& request, lookupd::Response& response);

private:
    std::mutex lock_;
    Config config_;
    VideoSource source_;
    Cache cache_;
    DuRozedStatus status_;
};

} // namespace hvytgd
