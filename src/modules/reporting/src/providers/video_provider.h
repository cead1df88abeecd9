#pragma once

// The watch-page requests of the video site, per user: the stored query text
// (holding the video's "v=") and the time of the request.

#include "reporting/engine.h"

#include <map>

namespace reporting {

struct youtubeDataProvider : ProviderBase {
    youtubeDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    // User name id to that user's watch requests, titles left empty.
    common::Result<std::map<std::int64_t, Videos>> loadVideos() const;
};

} // namespace reporting
