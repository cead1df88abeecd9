#pragma once

#include "video_lookup/video.h"

#include <cstdint>
#include <memory>
#include <string>

// The client of the video lookup daemon on loopback, with its cache.
namespace yt {

// Where the client reports its failures; it has no virtual destructor, so
// handles are always made for the concrete class.
class ilogger {
public:
    virtual void ytapi_error(const char* text) = 0;
    virtual void preseed_file_load_error(const char* text) = 0;

protected:
    ~ilogger() = default;
};

class ifinder {
public:
    virtual ~ifinder() = default;
    // True with `out` filled when the video is known (from the cache, or
    // from the daemon, whose answer is then cached). False when it is not;
    // the reason has been logged and `out` may hold part of a reply.
    // Never throws; any thread may call it.
    virtual bool find(const std::string& id, video& out) const = 0;
};

struct factory {
    // `port` is the daemon's on 127.0.0.1; `preseed_path` (may be empty) the
    // cache file the daemon writes, read once here. Throws only for a null
    // logger or port 0; a bad preseed file is logged and skipped.
    static std::shared_ptr<ifinder> create(std::uint64_t port, const std::string& preseed_path,
                                           std::shared_ptr<ilogger> logger);
};

} // namespace yt
