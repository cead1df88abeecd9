/*
 * Tests the worker through its HTTP handlers. The fixture puts a counting fake in place of the
 * API, so a test can tell a cached answer from a fetched one and see which key was used. The last
 * test leaves the fake out and runs the real client against a local socket that stays silent.
 */
#include "hv_test/temp_dir.h"
#include "hvytgd/durozed.h"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <gtest/gtest.h>

namespace hvytgd {
namespace {

struct FakeApi {
    int calls = 0;
    std::string last_key;
    common::Result<common::Json> operator()(const std::string& key, const std::string& id)
    {
        ++calls;
        last_key = key;
        if (id == "fail")
            return {{}, common::Error("googleapi: Error 403: quota, quotaExceeded")};
        if (id == "none")
            return {{}, common::Error("Video is not found")};
        return common::Json{{"kind", "youtube#video"},
                            {"etag", "e"},
                            {"id", id},
                            {"snippet", {{"channelId", "UC<&>"}, {"categoryId", "20"}}}};
    }
};

class DuRozedTest : public testing::Test {
protected:
    DuRozedTest()
    {
        config_.SeedFile = dir_.file("videos.json");
        config_.APIKey = "key-1";
        // The lambda goes through `this` instead of handing over api_ itself, because
        // std::function would keep a copy and the test would never see its counters move.
        worker_ = std::make_unique<DuRozed>(
            config_, [this](const std::string& k, const std::string& i) { return api_(k, i); });
    }

    // Goes through MakeRoutes and Server::Serve rather than calling a handler, so unknown paths
    // and their 404 are covered as well.
    lookupd::Response serve(lookupd::http::verb method, const std::string& target)
    {
        lookupd::Request request;
        request.message = service::Message{method, target, 10};
        auto routes = worker_->MakeRoutes();
        EXPECT_FALSE(service::SplitTarget(target, request.path, request.raw_query));
        lookupd::Response response{lookupd::http::status::ok, 10};
        lookupd::Server::Serve(routes, request, response);
        return response;
    }

    hv_test::temp_dir dir_;
    Config config_;
    FakeApi api_;
    // Declared last and so destroyed first, while the api_ and dir_ it depends on still exist.
    std::unique_ptr<DuRozed> worker_;
};

TEST_F(DuRozedTest, AnswersFromTheApiThenFromTheCacheAndCountsBoth)
{
    using lookupd::http::verb;
    struct Row {
        verb method;
        const char* target;
        unsigned status;
        const char* body;
    };
    // The order counts: the last row puts "abc" into the cache, and the checks after the loop
    // build on it. That row also shows that the first of two "v" values is used.
    const Row rows[] = {
        {verb::post, "/find/video?v=abc", 400, "invalid method\n"},
        {verb::get, "/find/video", 400, "query param 'v' is missing\n"},
        {verb::get, "/find/video?x=1", 400, "query param 'v' is missing\n"},
        {verb::get, "/find/video?v=none", 500, "Video is not found\n"},
        {verb::get, "/find/video?v=fail", 500, "googleapi: Error 403: quota, quotaExceeded\n"},
        {verb::get, "/find/video/", 404, "404 page not found\n"},
        {verb::get, "/status/", 404, "404 page not found\n"},
        {verb::get, "/find/video?v=abc&v=other", 200,
         "{\"response\":{\"RequestedVideoID\":\"abc\",\"Video\":{\"kind\":\"youtube#video\",\"etag\":\"e\","
         "\"id\":\"abc\",\"snippet\":{\"channelId\":\"UC\\u003c\\u0026\\u003e\",\"categoryId\":\"20\"}}}}\n"},
    };
    for (const auto& row : rows) {
        const auto response = serve(row.method, row.target);
        EXPECT_EQ(response.result_int(), row.status) << row.target;
        EXPECT_EQ(response.body(), row.body) << row.target;
        EXPECT_EQ(response[lookupd::http::field::content_type],
                  row.status == 200 ? "application/json" : "text/plain; charset=utf-8")
            << row.target;
    }
    // Three calls by now, for "none", "fail" and "abc"; the rejected requests never reached the
    // API.
    const int calls = api_.calls;
    EXPECT_EQ(serve(verb::get, "/find/video?v=abc").result_int(), 200u);
    EXPECT_EQ(api_.calls, calls) << "the second lookup is served from the cache";
    EXPECT_EQ(api_.last_key, "key-1");

    // "abc" succeeded once from the API and once from the cache, "none" and "fail" failed, and
    // requests turned down before the lookup are not counted. POST works here because ServeStatus
    // does not look at the method.
    const auto status = serve(verb::post, "/status");
    EXPECT_EQ(status.body(), "{\"Stats\":{\"SuccededRequestsTotal\":2,\"FailedRequestsTotal\":2,"
                             "\"RequestsViaYouTubeApi\":1,\"RequestsViaCache\":1,\"CachedEntries\":1},"
                             "\"Error\":\"\"}");

    Config changed = config_;
    changed.APIKey = "key-2";
    EXPECT_FALSE(worker_->Reload(changed));
    // Needs an id that is not cached yet; "abc" would be answered without using the key.
    serve(verb::get, "/find/video?v=new");
    EXPECT_EQ(api_.last_key, "key-2");
}

// An API that takes the connection and never answers fails the lookup after
// the request time limit, as any other API failure does: 500 with the
// reason, counted as failed, nothing cached.
TEST(DuRozedApi, AnApiThatNeverAnswersFailsTheLookupAfterTheTimeLimit)
{
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    // Never accepted: the kernel completes the connections into the backlog
    // and the request bytes wait there unread.
    ip::tcp::acceptor silent(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    // Only the endpoint, time limit and seed file are set, and no source is passed, so the worker
    // builds its own from FetchVideo.
    hv_test::temp_dir dir;
    Config config;
    config.SeedFile = dir.file("videos.json");
    config.APIEndpoint = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    // Has to be set before the worker is made, which copies it then. One second keeps the test
    // short.
    config.APITimeout = std::chrono::seconds(1);
    DuRozed worker(config);

    lookupd::Request request;
    request.message = service::Message{lookupd::http::verb::get, "/find/video?v=abc", 10};
    ASSERT_FALSE(service::SplitTarget("/find/video?v=abc", request.path, request.raw_query));
    lookupd::Response response{lookupd::http::status::ok, 10};
    // Calls the handler directly, since routing is not what is tested here.
    worker.ServeFind(request, response);
    EXPECT_EQ(response.result_int(), 500u);
    // Looks for the reason only, as the rest of the text comes from the HTTP client.
    EXPECT_NE(response.body().find("timed out"), std::string::npos) << response.body();

    const auto status = worker.Status();
    EXPECT_EQ(status.FailedRequestsTotal, 1u);
    EXPECT_EQ(status.SuccededRequestsTotal, 0u);
    // The lookup returns on the error before it reaches Cache::Add.
    EXPECT_EQ(status.CachedEntries, 0u);
}

} // namespace
} // namespace hvytgd
