#pragma once

#include "video_lookup/video.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace yt::preseed {

// Reads the cache file of the lookup daemon: a JSON array of
// {"Video": {...}, "Expires": ...}; the expiry is not read.
class loader {
public:
    static constexpr std::uint64_t size_limit = 1048576;

    explicit loader(std::string path) : path_(std::move(path)) {}

    // Stores every element, in order, under its video id (a later one with
    // the same id wins); throws at the first bad element, keeping those
    // stored before it.
    void load(std::map<std::string, video>& out) const;
    void load_entries(const nlohmann::json& array, std::map<std::string, video>& out) const;

private:
    std::string path_;
};

} // namespace yt::preseed
