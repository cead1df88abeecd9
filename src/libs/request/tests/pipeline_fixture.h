#pragma once
// Pieces of the pipeline tests: a video lookup client against a loopback
// stand-in of the lookup daemon, and the engine handles a policy needs.

#include "check_fixture.h"
#include "policy/services.h"
#include "stub_peer.h"
#include "video_lookup/finder.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace request_test {

class quiet_video_logger final : public yt::ilogger {
public:
    void ytapi_error(const char*) override {}
    void preseed_file_load_error(const char*) override {}
};

inline std::string video_reply(const std::string& id, const std::string& channel, std::uint32_t category)
{
    const std::string body = R"({"response":{"RequestedVideoID":")" + id + R"(","Video":{"etag":"e","id":")" +
                             id + R"(","kind":"youtube#video","snippet":{"categoryId":")" +
                             std::to_string(category) + R"(","channelId":")" + channel + R"("}}}})";
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

// The lookup daemon's stand-in: knows the videos given as id -> (channel,
// category) and answers 404 for any other.
struct video_daemon {
    std::map<std::string, std::pair<std::string, std::uint32_t>> videos;
    yt_test::stub_peer peer;

    explicit video_daemon(std::map<std::string, std::pair<std::string, std::uint32_t>> known)
        : videos(std::move(known)), peer([this](const std::string& request) {
              const std::string prefix = "GET /find/video?v=";
              std::string id;
              if (request.rfind(prefix, 0) == 0) {
                  id = request.substr(prefix.size(), request.find(' ', prefix.size()) - prefix.size());
              }
              const auto it = videos.find(id);
              if (it == videos.end()) {
                  return yt_test::stub_peer::behaviour{
                      "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nVideo is not found\n"};
              }
              return yt_test::stub_peer::behaviour{video_reply(id, it->second.first, it->second.second)};
          })
    {
    }

    std::shared_ptr<yt::ifinder> finder() const
    {
        return yt::factory::create(peer.port(), "", std::make_shared<quiet_video_logger>());
    }
    // Lookups the daemon has seen.
    std::size_t lookups() const { return peer.requests().size(); }
};

// A finder whose daemon is down: every lookup fails.
inline std::shared_ptr<yt::ifinder> unreachable_finder()
{
    return yt::factory::create(yt_test::closed_port(), "", std::make_shared<quiet_video_logger>());
}

inline br::services_ex make_services(const temp_dir& dir)
{
    br::services_ex s;
    s.responder = std::const_pointer_cast<br::iresponder>(make_responder(dir));
    s.video_finder = unreachable_finder();
    return s;
}

inline std::string header(const http::request& r, const std::string& name)
{
    std::string value;
    r.headers.get_header(name, value);
    return value;
}

} // namespace request_test
