#include "video_lookup/finder.h"

#include "preseed_loader.h"
#include "video_parser.h"
#include "ytapi.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace yt {

namespace {

// The cache only grows; lookups share the lock, stores take it alone.
struct cache {
    mutable std::shared_mutex cs;
    std::map<std::string, video> videos;
};

// Ids go into the request line as they are, so only the id alphabet of the
// video site is let through.
bool valid_id(const std::string& id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// Port, cache handle and logger are fixed when the constructor returns, so
// find() reads them without a lock of its own; only the cache is guarded.
class finder final : public ifinder {
public:
    finder(std::uint64_t port, const std::string& preseed_path, std::shared_ptr<ilogger> logger)
        : port_(port), logger_(std::move(logger))
    {
        if (!logger_)
            throw std::runtime_error("yt::cache - constructor cannot use log null");
        auto seeded = std::make_shared<cache>();
        if (!preseed_path.empty()) {
            try {
                preseed::loader(preseed_path).load(seeded->videos);
            } catch (const std::exception& e) {
                logger_->preseed_file_load_error(e.what());
            }
        }
        cache_ = std::move(seeded);
        // Checked after the file so that its faults are reported even then.
        if (port_ == 0)
            throw std::runtime_error("finder::constructor - port cannot be zero");
    }

    bool find(const std::string& id, video& out) const override
    {
        if (!valid_id(id)) {
            logger_->ytapi_error(("yt::finder::find - invalid video id '" + printable(id, 64) + "'").c_str());
            return false;
        }
        {
            std::shared_lock lock(cache_->cs);
            const auto it = cache_->videos.find(id);
            if (it != cache_->videos.end()) {
                out = it->second;
                return true;
            }
        }
        try {
            std::string body;
            ytapi(port_, logger_).call_find(id, body);
            const auto reply = nlohmann::json::parse(body, nullptr, false);
            if (!reply.is_object())
                throw std::runtime_error("video_parser::parse - cannot create object from payload");
            video_parser().parse_obj(reply, out);
            // A reply for another video, or for none, must not be cached.
            if (out.video_id.empty())
                throw std::runtime_error("video_parser::parse - reply carries no video id");
            if (out.video_id != id)
                throw std::runtime_error("video_parser::parse - reply is for video '" +
                                         printable(out.video_id, 64) + "' instead of '" + id + "'");
            std::unique_lock lock(cache_->cs);
            cache_->videos[out.video_id] = out;
            return true;
        } catch (const std::exception& e) {
            logger_->ytapi_error(e.what());
            return false;
        }
    }

private:
    const std::uint64_t port_;
    std::shared_ptr<cache> cache_;
    const std::shared_ptr<ilogger> logger_;
};

} // namespace

std::shared_ptr<ifinder> factory::create(std::uint64_t port, const std::string& preseed_path,
                                         std::shared_ptr<ilogger> logger)
{
    return std::make_shared<finder>(port, preseed_path, std::move(logger));
}

} // namespace yt
