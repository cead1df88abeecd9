/*
 * Fills a map keyed by video id from a file holding a JSON array; a bad item throws but leaves the
 * earlier ones in the map, and the finder logs the error and keeps them.
 */
#include "preseed_loader.h"

#include "kernel_daemon/file_reader.h"
#include "video_parser.h"

#include <stdexcept>

namespace yt::preseed {

void loader::load(std::map<std::string, video>& out) const
{
    const auto text = vq::file::reader(path_).read(size_limit);
    // Without exceptions, malformed text yields a discarded value, which is no array and so fails
    // the check below.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_array())
        throw std::runtime_error("yt::preseed::loader - cannot load array from file " + path_);
    load_entries(doc, out);
}

void loader::load_entries(const nlohmann::json& array, std::map<std::string, video>& out) const
{
    const video_parser parser;
    for (const auto& element : array) {
        if (!element.is_object())
            throw std::runtime_error("yt::preseed::loader - array item is not an object");
        video v;
        for (const auto& [name, value] : element.items()) {
            if (name != "Video")
                continue;
            if (!value.is_object())
                throw std::runtime_error("video_parser::parse_response - video field is not object");
            parser.parse_video(value, v);
        }
        // Items without an id are skipped, and a later duplicate replaces the earlier one. The key
        // is copied into the map before `v` is moved from.
        if (!v.video_id.empty())
            out[v.video_id] = std::move(v);
    }
}

} // namespace yt::preseed
