/*
 * Checks how a request's method, target and Host header become the URL text that other code
 * compares, and how schemes and domains are recognised. Tables of literal rows drive the tests,
 * and a mismatch prints the row's inputs. The second test derives its expectation two ways,
 * through url_without_scheme and by cutting the result of get_url, so those two functions have to
 * change together.
 */
#include "check_fixture.h"
#include "checks/request_url.h"

#include <gtest/gtest.h>

namespace {

TEST(request_url, construct_url_from_request)
{
    const struct {
        const char* method;
        const char* target;
        const char* host;
        const char* url;
    } rows[] = {
        {"GET", "/a?b", "h.example", "http://h.example/a?b"},
        {"GET", "HTTP://X.example/A", "h.example", "HTTP://X.example/A"},
        {"GET", "Ftp://x.example/f", "", "Ftp://x.example/f"},
        {"GET", "/a", "", ""},
        {"CONNECT", "h.example:443", "h.example:443", "https://h.example:443"},
        {"connect", "x", "h.example", "https://h.example"},
        {"GET", "https://y", "", "https://y"},
        {"GET", "//x/", "http:", "http://x/"}, // host and target that together carry a scheme
    };
    for (const auto& row : rows) {
        EXPECT_EQ(br::construct_url_from_request(row.method, row.target, row.host), row.url)
            << row.method << " " << row.target << " " << row.host;
    }
    // A null request and one without a Host header both give an empty URL, not an error.
    EXPECT_EQ(br::get_url(nullptr), "");
    EXPECT_EQ(br::get_url(request_test::get("h.example:8080", "/x")), "http://h.example:8080/x");
    EXPECT_EQ(br::get_url(request_test::make_request("GET", "/x")), "");
}

// What the hashed lists are asked about: get_url without its scheme, also
// where the target or the Host header carries one of its own.
TEST(request_url, url_without_scheme_is_get_url_after_its_first_scheme_end)
{
    const struct {
        const char* method;
        const char* target;
        const char* host; // empty: no Host header
        const char* expected;
    } rows[] = {
        {"GET", "/a?b", "h.example", "h.example/a?b"},
        {"GET", "HTTP://X.example/A?u=http://z", "h.example", "X.example/A?u=http://z"},
        {"GET", "Ftp://x.example/f", "", "x.example/f"},
        {"GET", "/a", "", ""},
        {"CONNECT", "h.example:443", "h.example:443", "h.example:443"},
        {"GET", "//x/", "http:", "x/"},
        {"GET", "/r?to=https://x", "h.example", "h.example/r?to=https://x"},
        {"GET", "http:/x", "h.example", "h.examplehttp:/x"},
    };
    for (const auto& row : rows) {
        auto request = request_test::make_request(row.method, row.target);
        if (*row.host)
            request->headers.set_header("Host", row.host);
        std::string url = br::get_url(request);
        // Only the first "://" is cut, so a URL inside the query survives. The guard matters
        // because npos + 3 would wrap round to 2.
        if (const auto end = url.find("://"); end != std::string::npos)
            url.erase(0, end + 3);
        std::string storage;
        EXPECT_EQ(br::url_without_scheme(*request, storage), row.expected) << row.method << " " << row.target;
        EXPECT_EQ(url, row.expected) << row.method << " " << row.target;
    }
}

TEST(request_url, scheme_prefix_and_domain_suffix)
{
    EXPECT_TRUE(br::is_prefixed_with_schema("hTTps://x"));
    EXPECT_FALSE(br::is_prefixed_with_schema("http:/x"));
    EXPECT_FALSE(br::is_prefixed_with_schema("mailto:x"));

    // A match needs equality or a dot before the suffix: notyoutube.com ends in youtube.com but
    // stays outside. An empty domain contains no host.
    const struct {
        const char* host;
        const char* domain;
        bool inside;
    } rows[] = {
        {"youtube.com", "youtube.com", true},
        {"www.YouTube.com", "youtube.com", true},
        {"notyoutube.com", "youtube.com", false},
        {"youtube.com.evil", "youtube.com", false},
        {"com", "youtube.com", false},
        {"x.com", "", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(br::host_in_domain(row.host, row.domain), row.inside) << row.host << " in " << row.domain;
    }
}

} // namespace
