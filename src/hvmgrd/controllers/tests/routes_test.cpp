#include "controllers/routes.h"
#include "service/rest_server.h"

#include <boost/asio.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace controllers {
namespace {

namespace http = service::http;
namespace net = boost::asio;

class FakeReports final : public reporting::ReportController {
public:
    common::Result<std::string> GetSerializedReports() override { return std::string(R"([{"id":"daily"}])"); }
    common::Error StartReport(const std::string& name) override
    {
        std::lock_guard lock(mutex);
        started.push_back(name);
        if (name != "daily" && name != "my job")
            return common::Error("Cannot find report job '" + name + "'");
        return {};
    }
    std::mutex mutex;
    std::vector<std::string> started;
};

class Routes : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(store_->Open());
        // A port on which nothing listens, for "Squid is down".
        net::io_context io;
        net::ip::tcp::acceptor probe(io, {net::ip::address_v4::loopback(), 0});
        closed_port_ = probe.local_endpoint().port();
    }

    service::Response get(std::int64_t squid_port, const std::string& target)
    {
        auto routes = NewRoutes({}, store_, squid_port, reports_);
        EXPECT_FALSE(routes.error);
        service::Handler handler(service::NewRouter(routes.value), "/nonexistent-public");
        service::Request request;
        request.message = service::Message{http::verb::get, target, 11};
        request.message.set(http::field::host, "localhost:18888");
        EXPECT_FALSE(service::SplitTarget(target, request.path, request.raw_query));
        service::Response response{http::status::ok, 11};
        handler.Serve(request, response, 18888);
        EXPECT_EQ(response.find(http::field::access_control_allow_origin), response.end()) << target;
        return response;
    }

    static void expect_error(const service::Response& response, const std::string& body)
    {
        EXPECT_EQ(response.result_int(), 500u);
        EXPECT_EQ(response.body(), body);
        EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    }

    std::shared_ptr<monitoring::SqlRealtime> store_ =
        std::make_shared<monitoring::SqlRealtime>(common::Normalizer(false));
    std::shared_ptr<FakeReports> reports_ = std::make_shared<FakeReports>();
    std::uint16_t closed_port_ = 0;
};

TEST_F(Routes, LastItems)
{
    expect_error(get(0, "/monitoring/analytics/icap/getlastitems"), "Invalid limit\n");
    expect_error(get(0, "/monitoring/analytics/icap/getlastitems?limit=x"), "Invalid limit\n");
    expect_error(get(0, "/monitoring/analytics/icap/getlastitems?limit=5&order_by=url"),
                 "Unsupported column name 'url'\n");

    auto empty = get(0, "/monitoring/analytics/icap/getlastitems?limit=10");
    EXPECT_EQ(empty.result_int(), 200u);
    EXPECT_EQ(empty.body(), "[]");
    EXPECT_EQ(empty[http::field::content_type], "application/json");
    EXPECT_EQ(empty.find(http::field::cache_control), empty.end());

    monitoring::SurfingRecord first, second;
    first.Iid = 7;
    first.Host = "a.example";
    second.Iid = 8;
    second.Host = "b.example";
    second.User_name = "bad\xff";
    {
        std::lock_guard lock(store_->Mutex);
        ASSERT_FALSE(store_->Begin());
        ASSERT_FALSE(store_->InsertRecords({&first, &second}, {}));
        ASSERT_FALSE(store_->Commit());
    }
    auto items =
        get(0, "/monitoring/analytics/icap/getlastitems?limit=10&order_by=iid&asc=desc&where=%25.example");
    ASSERT_EQ(items.result_int(), 200u);
    const auto list = common::Json::parse(items.body());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["iid"], 8);
    EXPECT_EQ(list[1]["host"], "a.example");
}

TEST_F(Routes, SquidPages)
{
    expect_error(get(closed_port_, "/monitoring/analytics/squid/info"),
                 "dial tcp localhost:" + std::to_string(closed_port_) + ": Connection refused\n");
    expect_error(get(closed_port_, "/monitoring/analytics/squid/status"),
                 "dial tcp localhost:" + std::to_string(closed_port_) + ": Connection refused\n");

    // The connection is taken (the kernel completes it), so the page name
    // is what fails.
    net::io_context io;
    net::ip::tcp::acceptor listening(io, {net::ip::address_v4::loopback(), 0});
    expect_error(get(listening.local_endpoint().port(), "/monitoring/analytics/squid/status"),
                 "Unknown command.\n");

    EXPECT_EQ(get(closed_port_, "/monitoring/analytics/squid/").result_int(), 404u);
    EXPECT_EQ(get(closed_port_, "/monitoring/analytics/squid/info/x").result_int(), 404u);
}

TEST_F(Routes, Reports)
{
    auto listed = get(0, "/reporting/reports");
    EXPECT_EQ(listed.result_int(), 200u);
    EXPECT_EQ(listed.body(), R"([{"id":"daily"}])");
    EXPECT_EQ(listed[http::field::cache_control], "no-cache");
    EXPECT_EQ(listed[http::field::content_type], "application/json");

    for (const std::string target :
         {"/reporting/reports/new?id=daily", "/reporting/reports/new?id%3Ddaily",
          "/reporting/reports/new?id%3Dmy%2520job", "/reporting/reports/new?id=my+job"}) {
        auto started = get(0, target);
        EXPECT_EQ(started.result_int(), 200u) << target;
        EXPECT_EQ(started.body(), "") << target;
        EXPECT_EQ(started[http::field::cache_control], "no-cache") << target;
    }
    expect_error(get(0, "/reporting/reports/new"), "Cannot find report job ''\n");
    expect_error(get(0, "/reporting/reports/new?id=%zz"), "invalid URL escape \"%zz\"\n");
    expect_error(get(0, "/reporting/reports/new?id=%25zz"), "invalid URL escape \"%zz\"\n");
    EXPECT_EQ(reports_->started, (std::vector<std::string>{"daily", "daily", "my job", "my job", ""}));
    EXPECT_EQ(get(0, "/reporting/reports/").result_int(), 301u);
}

TEST_F(Routes, WithoutAGivenReportControllerTheReportFoldersAnswer)
{
    const auto var = std::filesystem::temp_directory_path() / ("routes-var-" + std::to_string(::getpid()));
    std::filesystem::remove_all(var);
    auto routes = NewRoutes({"/nonexistent-bin", "/nonexistent-etc", var.string(), "linux"}, store_, 0);
    ASSERT_FALSE(routes.error);
    auto router = service::NewRouter(routes.value);
    service::Request request;
    request.message = service::Message{http::verb::get, "/reporting/reports", 11};
    request.path = "/reporting/reports";
    service::Response response{http::status::ok, 11};
    router->Serve(response, request);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "[]");
    EXPECT_TRUE(std::filesystem::is_directory(var / "reports"));
    std::filesystem::remove_all(var);
}

TEST_F(Routes, ClosedStoreFailsTheRoutes)
{
    auto closed = std::make_shared<monitoring::SqlRealtime>(common::Normalizer(false));
    EXPECT_EQ(NewRoutes({}, closed, 0).error.message(), "database is closed");
}

} // namespace
} // namespace controllers
