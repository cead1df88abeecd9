#pragma once

#include "video_lookup/video.h"

#include <nlohmann/json.hpp>

namespace yt {

// Fills a record from the daemon's JSON; members are visited in byte order
// of their names, so of several wrong members the first in that order names
// the fault. Only present members are assigned.
class video_parser {
public:
    using object = nlohmann::json;

    // The reply {"response": {"Video": {...}}}.
    void parse_obj(const object& reply, video& out) const;
    void parse_video(const object& v, video& out) const;
    void parse_snippet(const object& snippet, video& out) const;
};

} // namespace yt
