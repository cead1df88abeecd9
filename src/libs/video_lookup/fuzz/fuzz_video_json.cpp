// The daemon's replies and its cache file as the client reads them: any
// bytes give a record, a fixed message or nothing, never a crash.

#include "preseed_loader.h"
#include "video_parser.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto doc = nlohmann::json::parse(reinterpret_cast<const char*>(data),
                                           reinterpret_cast<const char*>(data) + size, nullptr, false);
    yt::video v;
    try {
        if (doc.is_object())
            yt::video_parser().parse_obj(doc, v);
    } catch (const std::exception&) {
    }
    std::map<std::string, yt::video> cache;
    try {
        if (doc.is_array())
            yt::preseed::loader("").load_entries(doc, cache);
    } catch (const std::exception&) {
    }
    for (const auto& [id, video] : cache)
        if (id.empty() || id != video.video_id)
            __builtin_trap();
    return 0;
}
