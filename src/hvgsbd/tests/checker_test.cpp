#include "hvgsbd/checker.h"

#include <gtest/gtest.h>

namespace hvgsbd {
namespace {

lookupd::Response serve(Checker& checker, lookupd::http::verb method, const std::string& target,
                        const std::string& body)
{
    lookupd::Request request;
    request.message = service::Message{method, target, 11};
    request.message.body() = body;
    EXPECT_FALSE(service::SplitTarget(target, request.path, request.raw_query));
    lookupd::Response response{lookupd::http::status::ok, 11};
    lookupd::Server::Serve(checker.MakeRoutes(), request, response);
    return response;
}

TEST(CheckerTest, WithoutAKeyEveryUrlIsSafeAndTheRequestShapeIsChecked)
{
    auto checker = Checker::New(common::ParseBuildIdentity("7.1.0.3141-amd64-linux-ubuntu18"), Config{});
    ASSERT_FALSE(checker.error);
    using lookupd::http::verb;
    struct Row {
        verb method;
        const char* target;
        const char* body;
        unsigned status;
        const char* answer;
    };
    const Row rows[] = {
        {verb::post, "/check/request", R"({"request":{"url":"http://evil.test/<a>&"}})", 200,
         "{\"safe\":true,\"url\":\"http://evil.test/\\u003ca\\u003e\\u0026\",\"threats\":null}\n"},
        {verb::post, "/check/request", R"({"request":{},"other":1})", 200,
         "{\"safe\":true,\"url\":\"\",\"threats\":null}\n"},
        {verb::post, "/check/request", "", 400, "Body cannot be parsed as JSON\n"},
        {verb::post, "/check/request", "not json", 400, "Body cannot be parsed as JSON\n"},
        {verb::post, "/check/request", R"({"request":{"url":5}})", 400, "Body cannot be parsed as JSON\n"},
        {verb::get, "/check/request", "", 400, "invalid method\n"},
        {verb::post, "/check", "{}", 404, "404 page not found\n"},
        {verb::get, "/status", "", 200,
         "{\"Stats\":{\"QueriesByDatabase\":0,\"QueriesByCache\":0,\"QueriesByAPI\":0,\"QueriesFail\":0,"
         "\"DatabaseUpdateLag\":0},\"Error\":\"no API key is set: every URL is answered as safe\"}"},
    };
    for (const auto& row : rows) {
        const auto response = serve(*checker.value, row.method, row.target, row.body);
        EXPECT_EQ(response.result_int(), row.status) << row.body;
        EXPECT_EQ(response.body(), row.answer) << row.body;
    }
}

} // namespace
} // namespace hvgsbd
