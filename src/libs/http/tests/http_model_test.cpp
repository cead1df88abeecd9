/*
 * Pins down how requests and responses are written, searched, changed and parsed. The parser tests
 * feed whole messages to the factories, so the split into head and body is exercised together with
 * the lines. Where many inputs share one check, the cases sit in a table and the loop below prints
 * the input of a row that fails. Outputs that a function may leave alone start as "unchanged",
 * which separates an untouched value from an empty one.
 */
#include "http/http_parser.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using http::header;

TEST(http_headers, serialises_known_and_raw_entries_in_order)
{
    http::response r;
    r.version = "HTTP/1.1";
    r.status_code = 200;
    r.reason = "OK";
    r.headers.add_header({true, "Content-Type", "text/html"});
    r.headers.add_header({false, "junk line", ""});
    std::string text;
    r.serialize_http_header(text);
    // A known entry is written as name, colon, space and value; a raw entry is its name alone. The
    // blank line closes the head.
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\njunk line\r\n\r\n");

    http::request q;
    q.method = "GET";
    q.uri = "/";
    q.version = "HTTP/1.0";
    // text still holds the response head, so this also checks that serializing replaces the string
    // and does not append.
    q.serialize_http_header(text);
    EXPECT_EQ(text, "GET / HTTP/1.0\r\n\r\n");

    r.reason.clear();
    r.headers.entries.clear();
    r.serialize_http_header(text);
    // The space after the code stays even though the reason is empty.
    EXPECT_EQ(text, "HTTP/1.1 200 \r\n\r\n");
}

TEST(http_headers, lookups_ignore_case_and_first_match_wins)
{
    http::headers h;
    h.add_header({true, "Accept", "a"});
    h.add_header({true, "accept", "b"});
    h.add_header({false, "Host", ""});
    std::string v;
    h.get_header("ACCEPT", v);
    EXPECT_EQ(v, "a");
    EXPECT_EQ(h.get_host(), ""); // a raw "Host" line is never found
    std::map<std::string, std::string> known;
    h.get_known_headers(known);
    // Both spellings count, since the map's keys are case-sensitive. The raw entry is left out.
    EXPECT_EQ(known.size(), 2u);
    // Only the first match goes, so the entry spelled "accept" moves to the front.
    h.del_header("Accept");
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.entries[0].name, "accept");
    // v still holds "a" from the first lookup; a miss has to empty it.
    h.get_header("missing", v);
    EXPECT_EQ(v, "");
}

TEST(http_headers, set_header_keeps_name_or_appends_and_checks_invariant)
{
    http::headers h;
    h.add_header({true, "Content-Type", "text/plain"});
    // The entry is found whatever its case. Only the value changes, and the stored spelling of the
    // name stays.
    h.set_header("content-type", "text/html");
    EXPECT_EQ(h.entries[0].name, "Content-Type");
    EXPECT_EQ(h.entries[0].value, "text/html");
    h.set_header("content-type", ""); // allowed on an existing entry
    EXPECT_EQ(h.entries[0].value, "");
    h.set_header("x-new", "1");
    EXPECT_EQ(h.entries.back().name, "x-new");
    try {
        // The name is not present, so this would append a known entry without a value, which the
        // list refuses.
        h.set_header("absent", "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "protocol::http::headers - cannot add invalid header");
    }
    // A known entry needs a name, and a raw entry must have no value.
    EXPECT_THROW(h.add_header({true, "", "v"}), std::runtime_error);
    EXPECT_THROW(h.add_header({false, "raw", "v"}), std::runtime_error);
}

TEST(http_request, append_to_body_shares_the_first_buffer)
{
    http::request r;
    EXPECT_THROW(r.append_to_body(nullptr), std::runtime_error);
    auto first = std::make_shared<std::string>("ab");
    r.append_to_body(first);
    r.append_to_body(std::make_shared<std::string>("cd"));
    // The first buffer becomes the body itself, so the second append writes into the caller's
    // string. The next line compares pointers, not text.
    EXPECT_EQ(*first, "abcd");
    EXPECT_EQ(r.body, first);
}

TEST(http_request, get_host_table)
{
    struct row {
        const char* method;
        const char* uri;
        const char* host_header; // nullptr: none
        const char* expected;
    };
    // CONNECT takes the host from its target, a plain path takes it from the Host header. Port and
    // final dot are cut in both, but brackets stay. The header's letter case is kept, while an
    // absolute target gives lower case.
    const row rows[] = {
        {"CONNECT", "www.example.com:443", nullptr, "www.example.com"},
        {"connect", "example.org:443", "other.test", "example.org"},
        {"GET", "/", "WwW.Example.COM:8080", "WwW.Example.COM"},
        {"GET", "/", "example.com.", "example.com"},
        {"GET", "http://Example.com/path", nullptr, "example.com"},
        {"GET", "/path", nullptr, ""},
        {"GET", "/", "[2001:db8::1]:8080", "[2001:db8::1]"},
        {"GET", "http://[::1]/x", nullptr, "[::1]"},
        {"CONNECT", "[2001:db8::1]:443", nullptr, "[2001:db8::1]"},
        // An absolute request line names the host; a Host header that differs is ignored.
        {"GET", "http://casino.example/", "news.example", "casino.example"},
        {"GET", "HTTPS://Casino.example:8443/x", "news.example:8443", "casino.example"},
        {"GET", "http://[bad/", "news.example", "news.example"}, // unparsable: the header still serves
    };
    for (const auto& r : rows) {
        // A new request for each row, because get_host() remembers the last absolute target it
        // parsed.
        http::request q;
        q.method = r.method;
        q.uri = r.uri;
        if (r.host_header)
            q.headers.add_header({true, "Host", r.host_header});
        EXPECT_EQ(q.get_host(), r.expected) << r.method << " " << r.uri;
    }
}

// The host follows the request line when a check changes it in place, and an
// unparsable line keeps falling back to the Host header of the moment.
TEST(http_request, get_host_follows_changes)
{
    http::request q;
    q.method = "GET";
    q.uri = "http://first.example/a";
    EXPECT_EQ(q.get_host(), "first.example");
    // The remembered host belongs to the old uri text, so a different uri must be parsed anew.
    q.uri = "http://second.example/a";
    EXPECT_EQ(q.get_host(), "second.example");
    q.uri = "http://[bad/";
    q.headers.add_header({true, "Host", "one.test"});
    EXPECT_EQ(q.get_host(), "one.test");
    // The uri is the same unparsable one as before, yet the header must be read again and not
    // answered from the earlier call.
    q.headers.set_header("Host", "two.test");
    EXPECT_EQ(q.get_host(), "two.test");
    q.uri = "http://second.example/a";
    // The Host header still says "two.test", but a target that parses takes precedence again.
    EXPECT_EQ(q.get_host(), "second.example");
    // CONNECT must use its own target and pass by the host remembered for the absolute uri.
    q.method = "CONNECT";
    q.uri = "second.example:443";
    EXPECT_EQ(q.get_host(), "second.example");
}

TEST(http_parser, request_heads)
{
    auto r =
        http::request_factory::construct("GET  /path HTTP/1.1\r\nHost : a \r\nnocolon\r\nEmpty:\r\n\r\nBODY");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    // The second blank after GET opens an empty field, so the path ends up in version and
    // "HTTP/1.1" is dropped.
    EXPECT_EQ(r->uri, "");
    EXPECT_EQ(r->version, "/path");
    ASSERT_EQ(r->headers.entries.size(), 3u);
    EXPECT_TRUE(r->headers.entries[0].known);
    EXPECT_EQ(r->headers.entries[0].name, "Host");
    EXPECT_EQ(r->headers.entries[0].value, "a");
    EXPECT_FALSE(r->headers.entries[1].known);
    // A raw entry carries the entire line in name, colon included.
    EXPECT_EQ(r->headers.entries[2].name, "Empty:");
    EXPECT_EQ(*r->body, "BODY");
    EXPECT_EQ(r->raw_header, "GET  /path HTTP/1.1\r\nHost : a \r\nnocolon\r\nEmpty:\r\n\r\n");

    std::string text;
    r->serialize_http_header(text);
    // The head is rebuilt from the parsed fields: the blanks around "Host" are gone and the raw
    // lines come back as they were. raw_header above still has the original bytes.
    EXPECT_EQ(text, "GET  /path\r\nHost: a\r\nnocolon\r\nEmpty:\r\n\r\n");

    auto only_method = http::request_factory::construct("GET\r\n\r\n");
    ASSERT_TRUE(only_method);
    EXPECT_EQ(only_method->uri, "");
    // The body pointer is set even when nothing follows the head, so it can be dereferenced.
    EXPECT_EQ(*only_method->body, "");

    auto leading = http::request_factory::construct("\r\nGET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(leading);
    EXPECT_EQ(leading->method, "");
    // The request line came second here and has no colon, so it was stored as a raw entry.
    EXPECT_FALSE(leading->headers.entries.at(0).known);

    // A tab parts the request line like a blank; a lone CR or LF ends a line like CRLF.
    auto loose =
        http::request_factory::construct("GET\thttp://a/ \tHTTP/1.1\nHost: a\rX-One: b\n\rX-Two: c\r\n\r\n");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->method, "GET");
    EXPECT_EQ(loose->uri, "http://a/");
    // The space and the tab after the uri enclose an empty field, which becomes the version.
    EXPECT_EQ(loose->version, "");
    ASSERT_EQ(loose->headers.entries.size(), 3u);
    EXPECT_EQ(loose->headers.entries[0].value, "a");
    EXPECT_EQ(loose->headers.entries[1].value, "b");
    EXPECT_EQ(loose->headers.entries[2].value, "c");

    // The last header line is ended but no blank line follows, so the result is null.
    EXPECT_FALSE(http::request_factory::construct("GET / HTTP/1.1\r\nHost: a\r\n"));
}

TEST(http_parser, response_status_lines)
{
    struct row {
        const char* line;
        const char* error; // nullptr: parses
        unsigned code;
        const char* reason;
    };
    // Codes are checked only as 32-bit numbers: 999 is accepted, and 4294967296 is one more than
    // fits.
    const row rows[] = {
        {"HTTP/1.1 200 OK", nullptr, 200, "OK"},
        {"HTTP/1.1 404  Not  Found", nullptr, 404, " Not  Found"},
        {"HTTP/1.1 200", nullptr, 200, ""}, // RFC 9112 allows an empty reason
        {"HTTP/1.1 200 ", nullptr, 200, ""},
        {"HTTP/1.1 999 X", nullptr, 999, "X"},
        {"HTTP/1.1", "http_parser::parse_response_headers - cannot parse (part1) first line of HTTP response",
         0, ""},
        {"HTTP/1.1 2x0 OK", "bad lexical cast: source type value could not be interpreted as target", 0, ""},
        {"HTTP/1.1 4294967296 OK", "bad lexical cast: source type value could not be interpreted as target",
         0, ""},
    };
    for (const auto& r : rows) {
        std::string head = std::string(r.line) + "\r\nContent-Type: text/html\r\n\r\n";
        if (r.error) {
            try {
                http::response_factory::construct(head);
                // ADD_FAILURE records the missing exception without leaving the test, so the
                // remaining rows still run.
                ADD_FAILURE() << r.line;
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), r.error) << r.line;
            }
            continue;
        }
        auto resp = http::response_factory::construct(head);
        ASSERT_TRUE(resp) << r.line;
        EXPECT_EQ(resp->version, "HTTP/1.1");
        EXPECT_EQ(resp->status_code, r.code) << r.line;
        EXPECT_EQ(resp->reason, r.reason) << r.line;
    }
    // An empty status line has no space to cut at and throws, whereas a request with the same
    // leading CRLF is still built.
    EXPECT_THROW(http::response_factory::construct("\r\nHTTP/1.1 200 OK\r\n\r\n"), std::runtime_error);
}

TEST(http_parser, content_type_table)
{
    struct row {
        const char* value;
        const char* media;
        const char* charset;
    };
    // An empty "charset=" does assign, a second '=' makes the parameter void, and the first of two
    // charsets counts. The opening and closing quotes need not be the same kind.
    const row rows[] = {
        {"text/html; Charset=\"UTF-8\"", "text/html", "UTF-8"},
        {"text/html; charset=", "text/html", ""},
        {"text/html; charset=a=b", "text/html", "unchanged"},
        {"text/html; charset=iso-8859-1; charset=utf-8", "text/html", "iso-8859-1"},
        {"text/plain", "text/plain", "unchanged"},
        {" ; charset='x\"", "", "x"},
    };
    for (const auto& r : rows) {
        std::string media, charset = "unchanged";
        http::parse_content_type(r.value, media, charset);
        EXPECT_EQ(media, r.media) << r.value;
        EXPECT_EQ(charset, r.charset) << r.value;
    }
}

TEST(http_parser, filename_table)
{
    struct row {
        const char* value;
        const char* expected;
    };
    // In the row with "a;b.txt" the piece ends at the semicolon, so only an opening quote is there
    // to strip.
    const row rows[] = {
        {"attachment; filename=\"my file.txt\"", "my file.txt"},
        {"attachment;; filename=a.txt", "a.txt"},
        {"attachment; filename*=UTF-8''a.txt", "unchanged"},
        {"attachment; filename=\"a;b.txt\"", "a"},
        {"", "unchanged"},
    };
    for (const auto& r : rows) {
        std::string name = "unchanged";
        http::parse_filename("text/plain", r.value, name);
        EXPECT_EQ(name, r.expected) << r.value;
    }
}

} // namespace
