/*
 * Checks request handling without a socket: requests are built in memory and passed to the router,
 * or to the Handler around it, and the response object is inspected. The router tests call the
 * router directly and so skip the Host check. The recovery and Host tests go through
 * Handler::Serve, which adds that check and turns exceptions into answers. The path and query
 * helpers are also tested on their own.
 */
#include "service/rest.h"
#include "service/rest_server.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace service {
namespace {

// Builds a request with its path and raw query already split off the target, as the router expects
// them. A target that does not split is reported as a test failure, but the request is still
// returned. The default Host fits the port 8080 that the Handler tests pass to Serve.
Request make_request(http::verb method, std::string target, std::string host = "127.0.0.1:8080")
{
    Request request;
    request.message = Message{method, target, 11};
    request.message.set(http::field::host, host);
    EXPECT_FALSE(SplitTarget(target, request.path, request.raw_query)) << target;
    return request;
}

// Makes a handler whose body names the route and lists its path variables, so a test can see which
// route matched and with what. For "/monitoring/analytics/squid/info" the body is "squid
// command=info".
RestHandlerFunc answer(std::string name)
{
    return [name](Response& response, Request& request, const Next&) {
        response.result(http::status::ok);
        std::string body = name;
        for (const auto& [key, value] : request.vars)
            body += " " + key + "=" + value;
        response.body() = body;
    };
}

// The table holds two deliberate special cases: "/reporting/reports" is registered twice, and the
// first registration must win; "/slash/" is registered with its trailing slash, so the redirect
// runs towards the slash there and away from it elsewhere.
std::vector<RestRoute> routes()
{
    return {
        {"GET", "/monitoring/analytics/icap/getlastitems", answer("items")},
        {"GET", "/monitoring/analytics/squid/{command}", answer("squid")},
        {"GET", "/reporting/reports", answer("reports")},
        {"GET", "/reporting/reports/new", answer("new")},
        {"GET", "/reporting/reports", answer("second registration")},
        {"GET", "/slash/", answer("slash")},
    };
}

TEST(Router, AnswersByRouteRedirectOrNotFound)
{
    struct Case {
        http::verb method;
        std::string target;
        unsigned status;
        std::string body_or_location;
    };
    // Escapes are decoded before the path is cleaned: "/reporting/%2e%2e/reporting/reports"
    // becomes "/reporting/../reporting/reports" and is redirected to "/reporting/reports". A
    // redirect is given only if the method fits as well, which is why POST with a trailing slash
    // ends in 404.
    const std::vector<Case> cases = {
        {http::verb::get, "/monitoring/analytics/icap/getlastitems?limit=5", 200, "items"},
        {http::verb::get, "/monitoring/analytics/squid/info", 200, "squid command=info"},
        {http::verb::get, "/monitoring/analytics/squid/5min", 200, "squid command=5min"},
        {http::verb::get, "/monitoring/analytics/squid/a%20b", 200, "squid command=a b"},
        {http::verb::get, "/reporting/reports", 200, "reports"},
        {http::verb::get, "/reporting/reports/new?id=x", 200, "new"},
        // Trailing slash: redirected to the route's form, query kept.
        {http::verb::get, "/reporting/reports/", 301, "/reporting/reports"},
        {http::verb::get, "/reporting/reports/?a=1", 301, "/reporting/reports?a=1"},
        {http::verb::get, "/slash", 301, "/slash/"},
        // Paths not in clean form.
        {http::verb::get, "//reporting//reports", 301, "/reporting/reports"},
        {http::verb::get, "/reporting/./reports", 301, "/reporting/reports"},
        {http::verb::get, "/reporting/x/../reports/new", 301, "/reporting/reports/new"},
        {http::verb::get, "/reporting/%2e%2e/reporting/reports", 301, "/reporting/reports"},
        // Another method, an empty or a deeper path variable, an unknown path.
        {http::verb::post, "/reporting/reports", 404, "404 page not found\n"},
        {http::verb::head, "/reporting/reports", 404, "404 page not found\n"},
        {http::verb::post, "/reporting/reports/", 404, "404 page not found\n"},
        {http::verb::get, "/monitoring/analytics/squid/", 404, "404 page not found\n"},
        {http::verb::get, "/monitoring/analytics/squid/info/more", 404, "404 page not found\n"},
        {http::verb::get, "/", 404, "404 page not found\n"},
        {http::verb::get, "/nothing", 404, "404 page not found\n"},
    };
    const auto router = NewRouter(routes());
    for (const auto& c : cases) {
        auto request = make_request(c.method, c.target);
        Response response{http::status::ok, 11};
        router->Serve(response, request);
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        // For a redirect the last column holds the Location header, for other statuses the body.
        if (c.status == 301)
            EXPECT_EQ(response[http::field::location], c.body_or_location) << c.target;
        else
            EXPECT_EQ(response.body(), c.body_or_location) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        }
    }
}

TEST(Router, RedirectBodyEscapesTheQuery)
{
    // The query is echoed as sent; in the HTML body it must stay text.
    const auto router = NewRouter(routes());
    auto request = make_request(http::verb::get, "/reporting/reports/?q=\"><script>alert('x')</script>&b=1");
    Response response{http::status::ok, 11};
    router->Serve(response, request);
    EXPECT_EQ(response.result_int(), 301u);
    // The header carries the query exactly as sent; escaping applies only to the HTML body checked
    // next.
    EXPECT_EQ(response[http::field::location], "/reporting/reports?q=\"><script>alert('x')</script>&b=1");
    EXPECT_EQ(response.body(),
              "<a href=\"/reporting/reports?q=&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/"
              "script&gt;&amp;b=1\">Moved Permanently</a>.\n\n");
}

TEST(Router, CleanPathTable)
{
    // A trailing slash survives cleaning, and a final "." or ".." leaves one behind: "/a/b/.."
    // gives "/a/". Going up from the root stays at the root, and a relative path gains a leading
    // slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},           {"/", "/"},         {"//", "/"},        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},  {"/a/../b", "/b"},  {"/../../a", "/a"}, {"/a/b/", "/a/b/"},
        {"/a/b/.", "/a/b/"}, {"/a/b/..", "/a/"}, {"a/b", "/a/b"},
    };
    for (const auto& [path, clean] : cases)
        EXPECT_EQ(CleanPath(path), clean) << path;
}

TEST(Router, QueryDecoding)
{
    // Both "&" and ";" separate pairs, "+" and "%20" both decode to a space, and a repeated key
    // keeps all its values. A key without "=" is stored with an empty value.
    auto parsed = ParseQuery("id=a%20b&x=1;id=second&plus=a+b&empty=&novalue");
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.value.find("id")->second, "a b");
    EXPECT_EQ(parsed.value.count("id"), 2u);
    EXPECT_EQ(parsed.value.find("plus")->second, "a b");
    EXPECT_EQ(parsed.value.find("empty")->second, "");
    EXPECT_EQ(parsed.value.find("novalue")->second, "");

    // A bad escape costs only its own pair: the error is reported, while a and c are still in the
    // result.
    auto bad = ParseQuery("a=1&b=%zz&c=3");
    EXPECT_EQ(bad.error.message(), "invalid URL escape \"%zz\"");
    EXPECT_EQ(bad.value.size(), 2u);
    // The lookup gets past the broken pair and returns the first of the two limits, 10 and not 20.
    EXPECT_EQ(QueryValue("b=%zz&limit=10&limit=20", "limit"), "10");
    EXPECT_EQ(QueryValue("", "limit"), "");

    std::string path, query;
    EXPECT_EQ(SplitTarget("/a%zz", path, query).message(), "invalid URL escape \"%zz\"");
    // Only targets that are plain paths are accepted; the absolute form with a scheme and host is
    // an error.
    EXPECT_TRUE(SplitTarget("http://other/", path, query));
}

TEST(Recovery, FaultBecomesPanicAnswerWithoutTrace)
{
    struct Case {
        RestHandlerFunc handler;
        std::string body;
    };
    // The second handler sets a header and half a body before it throws, and neither may reach the
    // client. The third throws an int, which has no message to show, so a fixed text stands in.
    const std::vector<Case> cases = {
        {[](Response&, Request&, const Next&) { throw std::runtime_error("index out of range"); },
         "PANIC: index out of range\n"},
        {[](Response& response, Request&, const Next&) {
             response.set("X-Half", "written");
             response.body() = "half";
             throw std::logic_error("nil map");
         },
         "PANIC: nil map\n"},
        {[](Response&, Request&, const Next&) { throw 42; }, "PANIC: unknown fault\n"},
    };
    for (const auto& c : cases) {
        Handler handler(NewRouter({{"GET", "/boom", c.handler}}), "/nonexistent-public-folder");
        // The default Host passes the Host check for port 8080; otherwise the answer would be 403
        // and the handler would not run.
        auto request = make_request(http::verb::get, "/boom");
        Response response{http::status::ok, 11};
        handler.Serve(request, response, 8080);
        EXPECT_EQ(response.result_int(), 500u);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
        // The answer is built afresh after a fault, so headers set before the throw are gone.
        EXPECT_EQ(response.find("X-Half"), response.end());
    }
}

TEST(HostRule, OnlyLoopbackNamesWithThePort)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LocalHost:8080", true},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:80", false},
        {"127.0.0.1:18080", false},
        {"evil.example:8080", false},
        {"localhost.evil:8080", false},
        {"attacker.localhost:8080", false},
        {"", false},
        {"[::1]:8080", false},
    };
    Handler handler(NewRouter({{"GET", "/x", answer("x")}}), "/nonexistent-public-folder");
    for (const auto& [host, allowed] : cases) {
        // The rule is checked twice, as a function and through the Handler, so that a Handler that
        // stopped applying it would fail here.
        EXPECT_EQ(IsLocalHost(host, 8080), allowed) << host;
        auto request = make_request(http::verb::get, "/x", host);
        Response response{http::status::ok, 11};
        handler.Serve(request, response, 8080);
        EXPECT_EQ(response.result_int(), allowed ? 200u : 403u) << host;
        // Allowed or refused, the answer grants no other origin access.
        EXPECT_EQ(response.find(http::field::access_control_allow_origin), response.end());
    }
}

} // namespace
} // namespace service
