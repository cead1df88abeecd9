#pragma once

#include <cstdint>
#include <string>

namespace yt {

// What the video-site checks need to know of one video.
struct video {
    std::string video_id;
    std::string channel_id;
    std::uint32_t category_id = 0;
    std::string etag;
    std::string kind;

    bool operator==(const video&) const = default;
};

} // namespace yt
