/*
 * Answers video lookups over HTTP. ServeFind checks the request and calls FindVideoById, which
 * tries cache_ and then source_, and stores what the source gave. lock_ guards the API key and the
 * counters, while the cache has a lock of its own, taken inside lock_ and never the other way
 * round.
 */
#include "hvytgd/durozed.h"

#include "lookupd/log.h"
#include "service/rest.h"

namespace hvytgd {

using lookupd::Log;

// cache_ reads config_.SeedFile, since `config` has been moved from by then; this relies on
// config_ being declared before cache_. The comma expression logs before the cache loads its seed.
DuRozed::DuRozed(Config config, VideoSource source)
    : config_(std::move(config)), source_(std::move(source)),
      cache_((Log("Constructing new DuRozed object..."), config_.SeedFile), config_.CacheExpiration)
{
    if (!source_) {
        // Endpoint and timeout are copied into the source for good; the key is passed at each
        // call, which is how Reload can change it.
        source_ = [endpoint = config_.APIEndpoint, timeout = config_.APITimeout](const std::string& key,
                                                                                 const std::string& id) {
            return FetchVideo(endpoint, key, id, timeout);
        };
    }
}

common::Result<common::Json> DuRozed::FindVideoById(const std::string& id)
{
    {
        std::lock_guard lock(lock_);
        status_.CachedEntries = cache_.Size();
    }
    auto cached = cache_.Find(id);
    if (!cached.error) {
        {
            std::lock_guard lock(lock_);
            ++status_.SuccededRequestsTotal;
            ++status_.RequestsViaCache;
        }
        Log("Success: video with ID %v was found in cache.\n", id);
        return cached;
    }
    Log("Video with ID %v was NOT found in cache, calling YouTube APIv3...\n", id);
    std::string key;
    {
        std::lock_guard lock(lock_);
        // The key is copied, so a Reload during the call can't change it under the source.
        key = config_.APIKey;
    }
    // No lock is held while the API answers.
    auto video = source_(key, id);
    std::lock_guard lock(lock_);
    if (video.error) {
        ++status_.FailedRequestsTotal;
        Log("Failure: video with ID %v was NOT found by calling YouTube APIv3, error: %v\n", id, video.error);
        return video;
    }
    ++status_.SuccededRequestsTotal;
    ++status_.RequestsViaYouTubeApi;
    Log("Success: video with ID %v was found using YouTube APIv3.\n", id);
    cache_.Add(video.value);
    // Cleaned like the cached copy, so the first answer has the same shape as later ones from the
    // cache.
    return CleanVideo(video.value);
}

DuRozedStatus DuRozed::Status()
{
    std::lock_guard lock(lock_);
    auto copy = status_;
    // The size is read afresh, because the stored count dates from the start of the latest lookup.
    copy.CachedEntries = cache_.Size();
    return copy;
}

common::Error DuRozed::Reload(const Config& config)
{
    std::lock_guard lock(lock_);
    config_.APIKey = config.APIKey;
    return {};
}

void DuRozed::Stop()
{
    // Flush logs a failed save itself; nothing else is left to tell.
    static_cast<void>(cache_.Flush());
}

lookupd::Routes DuRozed::MakeRoutes()
{
    // The handlers capture `this`, so the routes must not outlive the worker.
    return {{"/find/video", [this](lookupd::Request& q, lookupd::Response& a) { ServeFind(q, a); }},
            {"/status", [this](lookupd::Request& q, lookupd::Response& a) { ServeStatus(q, a); }}};
}

void DuRozed::ServeFind(lookupd::Request& request, lookupd::Response& response)
{
    if (request.message.method() != lookupd::http::verb::get)
        return lookupd::Fail(response, lookupd::http::status::bad_request, "invalid method");
    const auto query = service::ParseQuery(request.raw_query);
    // lower_bound gives the first of repeated values, "abc" for "v=abc&v=other". Without a "v" it
    // may land on a later name such as "x", hence the check of the name.
    const auto v = query.value.lower_bound("v");
    if (v == query.value.end() || v->first != "v")
        return lookupd::Fail(response, lookupd::http::status::bad_request, "query param 'v' is missing");
    const std::string id = v->second;
    Log("Looking up video by ID %v...\n", id);
    auto video = FindVideoById(id);
    if (video.error) {
        Log("Failure: cannot lookup video by ID %v, error: %v\n", id, video.error);
        return lookupd::Fail(response, lookupd::http::status::internal_server_error, video.error.message());
    }
    common::Json answer{{"response", {{"RequestedVideoID", id}, {"Video", std::move(video.value)}}}};
    lookupd::AnswerJson(response, answer, true);
    Log("Video %v looked video successfully -  %v...", id, response.body());
}

void DuRozed::ServeStatus(lookupd::Request&, lookupd::Response& response)
{
    const auto s = Status();
    common::Json answer{{"Stats",
                         {{"SuccededRequestsTotal", s.SuccededRequestsTotal},
                          {"FailedRequestsTotal", s.FailedRequestsTotal},
                          {"RequestsViaYouTubeApi", s.RequestsViaYouTubeApi},
                          {"RequestsViaCache", s.RequestsViaCache},
                          {"CachedEntries", s.CachedEntries}}},
                        {"Error", ""}};
    lookupd::AnswerJson(response, answer, false);
}

} // namespace hvytgd
