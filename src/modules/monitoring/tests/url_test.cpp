/*
 * Pins down how ParseUrl splits a text into scheme, host, path and query, and which malformed
 * texts it refuses with which message. GetEscapedPath is checked on the same results.
 */
#include "monitoring/surfing_record.h"
#include "url.h"

#include <gtest/gtest.h>

namespace {

using monitoring::ParseUrl;

TEST(Url, SplitsWithoutCanonicalising)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        const char* escaped_path; // GetEscapedPath
        const char* query;
    };
    // The scheme is lowered, but the host keeps its case and port and loses any user info; the
    // fragment is dropped. In the path, a space becomes %20 and the two bytes of é become %C3%A9,
    // while the existing %2f and %7e stay as written. An empty path after a host reads as "/".
    const Case cases[] = {
        {"http://example.com/a/b?x=1&y=%20#frag", "http", "example.com", "/a/b", "x=1&y=%20"},
        {"HTTP://Example.COM:8080", "http", "Example.COM:8080", "/", ""},
        {"https://u:p@h.example/p", "https", "h.example", "/p", ""},
        {"http://h/a b", "http", "h", "/a%20b", ""},
        {"http://h/a%2fb/%7e", "http", "h", "/a%2fb/%7e", ""},
        {"http://h/caf\xc3\xa9", "http", "h", "/caf%C3%A9", ""},
        {"http://h/?", "http", "h", "/", ""},
        {"http://h?q", "http", "h", "/", "q"},
        {"http://[::1]:3128/x", "http", "[::1]:3128", "/x", ""},
        {"mailto:someone@example.com", "mailto", "", "someone@example.com", ""},
        {"-", "", "", "-", ""},
        {"/just/a/path?z", "", "", "/just/a/path", "z"},
        {"//host.example/p", "", "host.example", "/p", ""},
        {"*", "", "", "*", ""},
    };
    for (const auto& c : cases) {
        auto url = ParseUrl(c.text);
        // Stops the test at the first refused text, since the parts of a failed parse say nothing.
        ASSERT_FALSE(url.error) << c.text << ": " << url.error.message();
        EXPECT_EQ(url.value.Scheme, c.scheme) << c.text;
        EXPECT_EQ(url.value.Host, c.host) << c.text;
        EXPECT_EQ(monitoring::GetEscapedPath(url.value), c.escaped_path) << c.text;
        EXPECT_EQ(url.value.RawQuery, c.query) << c.text;
    }
}

TEST(Url, RefusesMalformedText)
{
    // The second text needs to be just a part of the message; the first case spells out the whole.
    // Fragments are checked too, though they are not kept, and %41 is refused in a host although
    // escapes are fine in a path.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
        {"http://h/%4", "invalid URL escape \"%4\""},
        {"http://bad host/", "invalid character \" \" in host name"},
        {"http://h:port/", "invalid port \":port\" after host"},
        {"http://[::1/", "missing ']' in host"},
        {"http://[::1]x/", "invalid port \"x\" after host"},
        {"http://h/\x01", "invalid control character in URL"},
        {"://nothing", "missing protocol scheme"},
        {"cache_object:info/x", "first path segment in URL cannot contain colon"},
        {"http://us er@h/", "invalid userinfo"},
        {"http://h/#%zz", "invalid URL escape"},
        {"http://%41.example/", "invalid URL escape \"%41\""},
    };
    for (const auto& [text, error] : cases) {
        auto url = ParseUrl(text);
        ASSERT_TRUE(url.error) << text;
        EXPECT_NE(url.error.message().find(error), std::string::npos) << text << ": " << url.error.message();
    }
}

} // namespace
