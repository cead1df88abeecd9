#pragma once

#include "reporting/engine.h"

#include <chrono>
#include <optional>

namespace reporting {

// Where and how the video template fetches watch pages for titles.
struct VideoSiteSettings {
    std::string site = "https://www.youtube.com"; // scheme and host, no path
    std::size_t parallel = 8;                     // fetches in flight at once
    std::chrono::milliseconds timeout{10000};     // per fetch, connection included
    std::string ca_file; // CAs to check the site against; empty: the system's (benchmarks set it)
};

// The settings every video report of this process uses; the runner sets the
// site from reports.json before it runs a job.
void setVideoSiteSettings(const VideoSiteSettings& settings);
VideoSiteSettings videoSiteSettings();

// The videos each user opened on the video site, with their titles.
class userYoutubeReport final : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string filter;
};

// One fetched page: the body, or nothing when the request failed.
struct PageAnswer {
    std::string url;
    std::optional<std::string> body;
    std::string error; // the client's reason when there is no body
};

// Fetches every URL over HTTPS with the certificate checked, at most
// `settings.parallel` at once, each within `settings.timeout`. The answers
// stand in the order of `urls`.
std::vector<PageAnswer> fetchPages(const std::vector<std::string>& urls, const VideoSiteSettings& settings);

// The title of a watch page, or the failure.
common::Result<std::string> parse(const PageAnswer& answer);

// Fills the title of every video: each distinct video id is fetched once;
// a page that cannot be had gives "<Unavailable>".
void getVideos(AllVideos& videos, const VideoSiteSettings& settings);

} // namespace reporting
