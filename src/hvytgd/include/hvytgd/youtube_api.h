#pragma once

#include "common/error.h"
#include "common/json.h"

#include <chrono>
#include <functional>
#include <string>

namespace hvytgd {

// Asks the API for one video's "snippet"; the video, or the API's error.
using VideoSource =
    std::function<common::Result<common::Json>(const std::string& api_key, const std::string& id)>;

// videos.list over HTTPS at `endpoint`, the key in the X-Goog-Api-Key header.
// Returns the first item whose id is `id`, else "Video is not found"; an
// answer that is not 200 gives "googleapi: Error <status>: <message>". A
// request not done within `timeout` fails like any other transport failure.
common::Result<common::Json> FetchVideo(const std::string& endpoint, const std::string& api_key,
                                        const std::string& id, std::chrono::seconds timeout);

} // namespace hvytgd
