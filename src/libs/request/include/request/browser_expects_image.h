#pragma once

#include <string>

namespace br {

// Whether the browser that sent a blocked request expects an image, so the
// replacement image suits it better than a block page. `uri` is the request
// target, `host` the raw Host header.
bool browser_expects_image(const std::string& uri, const std::string& host, const std::string& accept,
                           const std::string& user_agent, bool use_heuristics);

} // namespace br
