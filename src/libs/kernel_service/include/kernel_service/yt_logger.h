#pragma once

#include "video_lookup/finder.h"

namespace yt {

// Writes the video lookup client's failures to the daemon's log, one error
// line each.
class logger final : public ilogger {
public:
    void ytapi_error(const char* text) override;
    void preseed_file_load_error(const char* text) override;
};

} // namespace yt
