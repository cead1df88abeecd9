/*
 * Runs texts through uri_factory and the canonicaliser and compares the fields that come out. Two
 * tables feed the tests: valid_cases pairs a text with its canonical fields, invalid_inputs lists
 * texts that must be refused. A new row therefore also reaches the tests that compare the
 * host-only with the whole parse, repeat texts with others in between, or, if valid, parse on
 * several threads. Records are filled with marks before a call, so that a field wrongly kept or
 * wrongly overwritten shows. reference_parse supplies expected answers that do not pass through
 * the factory.
 */
#include "uri/detail/canonicalizer.h"
#include "uri/uri_factory.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using protocol::uri;
using protocol::uri_factory;

// Every field of `out` as in `expected`, named in the failure with `label`.
void expect_fields(const uri& out, const uri& expected, const std::string& label)
{
    EXPECT_EQ(out.scheme, expected.scheme) << label;
    EXPECT_EQ(out.username, expected.username) << label;
    EXPECT_EQ(out.host, expected.host) << label;
    EXPECT_EQ(out.port, expected.port) << label;
    EXPECT_EQ(out.path, expected.path) << label;
    EXPECT_EQ(out.query, expected.query) << label;
    EXPECT_EQ(out.ref, expected.ref) << label;
    // The text field holds the input as it was given, not the canonical form, so `expected` needs
    // the raw input here.
    EXPECT_EQ(out.text, expected.text) << label;
}

// The rule is a label for failure output only and need not be unique: many rows share "ipv4".
struct valid_case {
    const char* rule;
    std::string input;
    uri expected; // text is filled from input
};

// GoogleTest prints a failing parameter through this operator. It has to stay in the namespace of
// valid_case, where argument-dependent lookup finds it; otherwise the output falls back to a dump
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const valid_case& c)
{
    return os << c.rule << ": " << c.input;
}

uri u(std::string scheme, std::string username, std::string host, std::string port, std::string path,
      std::string query = "", std::string ref = "")
{
    // The initialisers go by position and are all strings, so swapping two members of uri would
    // still compile and silently mix up the expectations. The same holds for the `before` records
    // and for reference_parse.
    return uri{scheme, username, host, port, path, query, ref, ""};
}

// One row per canonicalisation rule (and its corner cases).
const std::vector<valid_case> valid_cases = {
    // scheme and host case
    {"case", "HTTP://WWW.Example.COM/Path", u("http", "", "www.example.com", "", "/Path")},
    {"case", "HtTpS://A.b/", u("https", "", "a.b", "", "/")},
    // ports
    {"default port", "http://h:80/", u("http", "", "h", "", "/")},
    {"default port", "https://h:443/x", u("https", "", "h", "", "/x")},
    {"default port", "ftp://h:21/", u("ftp", "", "h", "", "/")},
    {"default port", "gopher://h:70/", u("gopher", "", "h", "", "/")},
    {"default port", "ws://h:80/", u("ws", "", "h", "", "/")},
    {"default port", "wss://h:443/", u("wss", "", "h", "", "/")},
    {"default port", "http://h:0080/", u("http", "", "h", "", "/")},
    {"other port", "http://h:8443/", u("http", "", "h", "8443", "/")},
    {"other port", "https://h:80/", u("https", "", "h", "80", "/")},
    {"other port", "http://h:00123/", u("http", "", "h", "123", "/")},
    {"other port", "http://h:0/", u("http", "", "h", "0", "/")},
    {"empty port", "http://h:/", u("http", "", "h", "", "/")},
    {"no default for others", "foo://h:80/", u("foo", "", "h", "80", "/")},
    // paths
    {"empty path", "http://h", u("http", "", "h", "", "/")},
    {"empty path", "http://h?q", u("http", "", "h", "", "/", "q")},
    {"dot segments", "http://h/a/../b", u("http", "", "h", "", "/b")},
    {"dot segments", "http://h/a/./b/.", u("http", "", "h", "", "/a/b/")},
    {"dot segments", "http://h/a/b/..", u("http", "", "h", "", "/a/")},
    {"dot segments", "http://h/../../x", u("http", "", "h", "", "/x")},
    {"dot segments", "http://h/a/%2e%2E/b/%2e", u("http", "", "h", "", "/b/")},
    {"dot segments", "http://h/a/.%2e/b/..x", u("http", "", "h", "", "/b/..x")},
    {"dot segments", "http://h/a//../b", u("http", "", "h", "", "/a/b")},
    {"back-slashes", "http://h\\a\\..\\b\\c", u("http", "", "h", "", "/b/c")},
    {"back-slashes", "http:\\\\h\\x", u("http", "", "h", "", "/x")},
    {"slashes before host", "http:h/x", u("http", "", "h", "", "/x")},
    {"slashes before host", "http:////h/x", u("http", "", "h", "", "/x")},
    {"path escapes", "http://h/a b\"<>`{}^", u("http", "", "h", "", "/a%20b%22%3C%3E%60%7B%7D^")},
    {"path escapes", "http://h/%41%7e%2F%zz%", u("http", "", "h", "", "/A~%2F%zz%")},
    {"path stray percent", "http://h/%2%%33%%32x%2e", u("http", "", "h", "", "/%2%%33%%32x.")},
    {"path utf-8", "http://h/\xc3\xa4", u("http", "", "h", "", "/%C3%A4")},
    {"path broken utf-8", "http://h/\xff\xe2\x82", u("http", "", "h", "", "/%EF%BF%BD%EF%BF%BD")},
    // query and fragment
    {"query and fragment", "http://h/p?a=1&b=2#frag", u("http", "", "h", "", "/p", "a=1&b=2", "frag")},
    {"query escapes", "http://h/?a b'\"<>#x y", u("http", "", "h", "", "/", "a%20b%27%22%3C%3E", "x%20y")},
    {"query keeps escapes", "http://h/?q=%2F%zz/?", u("http", "", "h", "", "/", "q=%2F%zz/?")},
    {"fragment escapes", "http://h/#a`<>#\xc3\xa9", u("http", "", "h", "", "/", "", "a%60%3C%3E#%C3%A9")},
    {"other scheme query keeps quote", "foo:x?a'b", u("foo", "", "", "", "x", "a'b")},
    // user info
    {"user info", "http://user:secret@h/", u("http", "user", "h", "", "/")},
    {"user info", "http://us er@h/", u("http", "us%20er", "h", "", "/")},
    {"user info", "http://a@b@h/", u("http", "a%40b", "h", "", "/")},
    {"user info", "http://:secret@h/", u("http", "", "h", "", "/")},
    {"user info", "http://@h/", u("http", "", "h", "", "/")},
    // hosts
    {"host escapes", "http://ex%41mple.com/", u("http", "", "example.com", "", "/")},
    {"host trailing dot", "http://Example.com./", u("http", "", "example.com.", "", "/")},
    {"host idn",
     "http://B\xc3\xbc"
     "cher.de/",
     u("http", "", "xn--bcher-kva.de", "", "/")},
    {"host idn", "http://%E2%82%AC.com/", u("http", "", "xn--lzg.com", "", "/")},
    {"host idn", "http://xn--nxasmq6b.com/", u("http", "", "xn--nxasmq6b.com", "", "/")},
    {"host idn fullwidth", "http://\xef\xbc\xa1\xef\xbc\xa2.com/", u("http", "", "ab.com", "", "/")},
    {"host allowed marks", "http://a_b-c!$.com/", u("http", "", "a_b-c!$.com", "", "/")},
    {"ipv4", "http://192.168.0.1:81/", u("http", "", "192.168.0.1", "81", "/")},
    {"ipv4", "http://0x7f.1/", u("http", "", "127.0.0.1", "", "/")},
    {"ipv4", "http://0300.0250.0.01/", u("http", "", "192.168.0.1", "", "/")},
    {"ipv4", "http://3232235521/", u("http", "", "192.168.0.1", "", "/")},
    {"ipv4", "http://192.168.1/", u("http", "", "192.168.0.1", "", "/")},
    {"ipv4", "http://1.2.3.4./", u("http", "", "1.2.3.4", "", "/")},
    {"ipv4", "http://0x/", u("http", "", "0.0.0.0", "", "/")},
    {"ipv4", "http://1.2.3.4%2E/", u("http", "", "1.2.3.4", "", "/")},
    {"not ipv4", "http://1.2.3.a/", u("http", "", "1.2.3.a", "", "/")},
    {"not ipv4", "http://foo.0x1g/", u("http", "", "foo.0x1g", "", "/")},
    {"ipv6", "http://[0:0:0:0:0:0:0:1]/", u("http", "", "[::1]", "", "/")},
    {"ipv6", "http://[2001:DB8:0:0:1:0:0:1]:8080/", u("http", "", "[2001:db8::1:0:0:1]", "8080", "/")},
    {"ipv6", "http://[1:0:0:2::3:0]/", u("http", "", "[1::2:0:0:3:0]", "", "/")},
    {"ipv6", "http://[::ffff:192.168.0.1]/", u("http", "", "[::ffff:c0a8:1]", "", "/")},
    {"ipv6", "http://[1:2:3:4:5:6:7:8]/", u("http", "", "[1:2:3:4:5:6:7:8]", "", "/")},
    {"ipv6", "http://[::]/", u("http", "", "[::]", "", "/")},
    {"ipv6", "http://[1::]:80/", u("http", "", "[1::]", "", "/")},
    // blanks and controls
    {"trim",
     "  \x01http://h/x \x7f"
     "\x1f ",
     u("http", "", "h", "", "/x%20%7F")},
    {"tabs and breaks", "ht\ttp://h\n.c\rom/a\tb", u("http", "", "h.com", "", "/ab")},
    // file
    {"file", "file:///etc/passwd", u("file", "", "", "", "/etc/passwd")},
    {"file", "FILE://LocalHost/etc", u("file", "", "", "", "/etc")},
    {"file", "file://Server/share/x", u("file", "", "server", "", "/share/x")},
    {"file", "file:/a/../b", u("file", "", "", "", "/b")},
    {"file", "file:x", u("file", "", "", "", "/x")},
    {"file drive", "file:///C|/x/../../..", u("file", "", "", "", "/C:/")},
    {"file drive", "file://c:/x", u("file", "", "", "", "/c:/x")},
    {"file drive", "file:///a/../C|/../x", u("file", "", "", "", "/C:/x")},
    {"filesystem", "filesystem:http://a.com:80/temporary/x/../y?q#r",
     u("filesystem", "", "", "", "/y", "q", "r")},
    // other schemes
    {"opaque path", "mailto:Joe@Example.com", u("mailto", "", "", "", "Joe@Example.com")},
    {"opaque path", "javascript:alert(1) ", u("javascript", "", "", "", "alert(1)")},
    {"opaque path",
     "data:text/plain,\x01"
     "a b",
     u("data", "", "", "", "text/plain,%01a b")},
    {"opaque path", "urn:", u("urn", "", "", "", "")},
    {"other authority", "Foo://U@Host:99/a/./b\\..", u("foo", "U", "Host", "99", "/a/b\\..")},
    {"other authority", "foo://", u("foo", "", "", "", "")},
    {"other authority", "foo://[::1]/", u("foo", "", "[::1]", "", "/")},
    {"other authority", "foo://h\xc3\xa9/", u("foo", "", "h%C3%A9", "", "/")},
    {"other path only", "foo:/a/../b", u("foo", "", "", "", "/b")},
    {"other path only", "foo:/.//x", u("foo", "", "", "", "//x")},
    {"scheme chars", "a+b-c.d:x", u("a+b-c.d", "", "", "", "x")},
};

// As a parameterised suite, each row is a test of its own, so a failed ASSERT ends that row and
// the others still run.
class valid_urls : public ::testing::TestWithParam<valid_case> {};

TEST_P(valid_urls, give_canonical_components)
{
    const valid_case& c = GetParam();
    uri out;
    out.host = "stale";
    ASSERT_TRUE(uri_factory::parse(c.input, out));
    uri expected = c.expected;
    expected.text = c.input;
    expect_fields(out, expected, c.input);
}

// Tests are named by row index, as in table/valid_urls.give_canonical_components/0, so a row
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(table, valid_urls, ::testing::ValuesIn(valid_cases));

// Several rows sit just past a limit: port 65536 is one above the largest, and 4294967296 is 2^32,
// one more than an IPv4 address can hold, whereas 3232235521 in the valid table is 192.168.0.1.
// "foo.0x1" fails because a last label that reads as a number makes the host an IPv4 address;
// "foo.0x1g" does not. A literal is split after a hex escape when the next character is a hex
// digit, because "\xa0b" would be read as one escape.
const std::vector<std::string> invalid_inputs = {
    "",
    "   \t ",
    "noscheme",
    "//h/path",
    "/path",
    ":foo",
    "1http://h/",
    "ht tp://h/",
    "http://",
    "http:///",
    "http://?q",
    "http://user@/",
    "http://:80/",
    "http://h:65536/",
    "http://h:99999999999/",
    "http://h:8o/",
    "http://h:-1/",
    "http://h:80:80/",
    "http://a b/",
    "http://a<b/",
    "http://a%zz/",
    "http://a%25/",
    "http://a%00b/",
    "http://a%20b/",
    "http://a^b/",
    "http://a|b/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://1.2.3.256/",
    "http://1.2.16777216/",
    "http://4294967296/",
    "http://09.1.1.1/",
    "http://foo.123/",
    "http://foo.0x1/",
    "http://0x1g.1/",
    "http://[::1/",
    "http://[::1]x/",
    "http://[:1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1::2::3]/",
    "http://[1:2:3:4:5:6:7]/",
    "http://[::1.2.3]/",
    "http://[::01.2.3.4]/",
    "http://[::1.2.3.256]/",
    "http://[12345::]/",
    "http://[::1%25eth0]/",
    "http://xn--zz.com/",
    "http://\xff.com/",
    "http://a\xc2\xa0"
    "b/",
    "http://a\xd7\x90.com/", // mixed directions in one label
    "http://a\xe2\x80\x8d"
    "b.com/", // joiner outside its context
    "file://a:1/",
    "file://u@h/",
    "foo://u@/",
    "foo://:1/",
    "foo://a b/",
    "filesystem:foo://a/temporary/x",
    "filesystem:http://a.com",
    "filesystem:filesystem:http://a/t/x",
};

TEST(uri_factory, rejects_invalid_urls_and_leaves_the_record_alone)
{
    // Eight different non-empty values, so a field that is cleared, overwritten or swapped cannot
    // pass for an untouched one.
    const uri before{"s", "u", "h", "1", "/p", "q", "r", "t"};
    // The empty text is a special case for the memo: its unused entries hold an empty text with ok
    // false, so a lookup can match one without any parse, and the answer is right only because ""
    // is no URL.
    for (const std::string& input : invalid_inputs) {
        // A fresh copy for each input keeps one failure from spoiling the comparisons after it.
        uri out = before;
        EXPECT_FALSE(uri_factory::parse(input, out)) << input;
        expect_fields(out, before, input);
    }
}

// The host-only parse answers as the whole parse does, on valid and invalid URLs.
TEST(uri_factory, parse_host_agrees_with_parse)
{
    std::vector<std::string> inputs = invalid_inputs;
    for (const valid_case& c : valid_cases)
        inputs.push_back(c.input);
    for (const std::string& input : inputs) {
        uri out;
        // Both results start from the same mark. On a refused text both must still hold it; on a
        // valid URL without a host both must have replaced it with an empty string.
        out.host = "untouched";
        std::string host = "untouched";
        // The order in which the two calls run is unspecified, which does no harm since each
        // writes only its own variable.
        EXPECT_EQ(uri_factory::parse_host(input, host), uri_factory::parse(input, out)) << input;
        EXPECT_EQ(host, out.host) << input;
    }
}

TEST(uri_factory, password_is_kept_nowhere)
{
    uri out;
    ASSERT_TRUE(uri_factory::parse("http://joe:hunter2@h/x?y#z", out));
    // out.text is not in this list: it is the input as given and so still contains the password.
    for (const std::string* field :
         {&out.scheme, &out.username, &out.host, &out.port, &out.path, &out.query, &out.ref})
        EXPECT_EQ(field->find("hunter2"), std::string::npos) << *field;
    // Shows that the user info was cut at the colon and not dropped as a whole.
    EXPECT_EQ(out.username, "joe");
}

TEST(uri_factory, fields_of_a_previous_url_are_cleared)
{
    uri out;
    // Fills all the fields, with port 81 because the default 80 would be stored as empty.
    ASSERT_TRUE(uri_factory::parse("http://u@h:81/p?q#r", out));
    // Reuses the same record. This URL has no user, port, query or fragment, so those components
    // have length zero and must be cleared, not skipped; the path becomes "/" because an empty
    // http path is canonicalised to that.
    ASSERT_TRUE(uri_factory::parse("https://x", out));
    EXPECT_EQ(out.username, "");
    EXPECT_EQ(out.port, "");
    EXPECT_EQ(out.path, "/");
    EXPECT_EQ(out.query, "");
    EXPECT_EQ(out.ref, "");
    EXPECT_EQ(out.text, "https://x");
}

// Canonical text parses to itself: what a filter stores can be looked up again.
TEST(uri_factory, canonical_text_is_a_fixed_point)
{
    std::vector<std::string> inputs;
    for (const valid_case& c : valid_cases)
        inputs.push_back(c.input);
    for (const std::string& input : inputs) {
        std::string first, second;
        protocol::detail::url_parts p1, p2;
        // Calls the canonicaliser directly because uri holds only the separate fields and the raw
        // input, never the whole canonical text.
        ASSERT_TRUE(protocol::detail::canonicalize(input, first, p1)) << input;
        ASSERT_TRUE(protocol::detail::canonicalize(first, second, p2)) << first;
        // Escaping must not be applied twice: the user "a@b" becomes "a%40b" in the first pass,
        // and a second one that escaped the percent sign would give "a%2540b".
        EXPECT_EQ(first, second) << input;
    }
}

// The whole parse straight from the canonicaliser, which remembers nothing.
bool reference_parse(const std::string& input, uri& out)
{
    std::string canon;
    protocol::detail::url_parts parts;
    // Returns before `out` is written, the same promise parse makes, so a caller can preset the
    // record expected for a refused text.
    if (!protocol::detail::canonicalize(input, canon, parts))
        return false;
    // A component is only an offset and a length into canon, so the fields are copied out while
    // canon still exists.
    auto field = [&canon](protocol::detail::component c) { return canon.substr(c.begin, c.len); };
    out = uri{field(parts.scheme), field(parts.username), field(parts.host), field(parts.port),
              field(parts.path),   field(parts.query),    field(parts.ref),  input};
    return true;
}

// A thread remembers the last texts it parsed: a text parsed again (host
// only first, then whole, with other texts in between pushing it out or not)
// gives what the canonicaliser gives, and a failed one still leaves the
// record alone.
TEST(uri_factory, a_text_parsed_again_gives_the_same_answer)
{
    std::vector<std::string> inputs = invalid_inputs;
    for (const valid_case& c : valid_cases)
        inputs.push_back(c.input);
    const uri before{"s", "u", "h", "1", "/p", "q", "r", "t"};
    // The memo keeps four texts. With up to three others in between, the input's entry survives
    // until the whole parse; seven others push it out, so the text is canonicalised anew.
    for (const std::size_t between : {0, 1, 3, 7}) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string& input = inputs[i];
            // If the input is invalid this stays equal to `before`, so the comparison at the end
            // of the round serves both outcomes.
            uri expected = before;
            const bool valid = reference_parse(input, expected);
            // The second round asks for the host after a whole parse of the same text, the reverse
            // of the order in the first.
            for (int round = 0; round < 2; ++round) {
                std::string host = "untouched";
                EXPECT_EQ(uri_factory::parse_host(input, host), valid) << input;
                // For an invalid input expected.host is the "h" of `before`, so the mark has to be
                // named instead.
                EXPECT_EQ(host, valid ? expected.host : "untouched") << input;
                for (std::size_t k = 1; k <= between; ++k) {
                    uri ignored;
                    std::string other_host;
                    // Steps of 13 reach at most 7 * 13 = 91 places on, less than the length of the
                    // list, so the others are different rows and never the input itself.
                    const std::string& other = inputs[(i + k * 13) % inputs.size()];
                    // The results are ignored; the calls only move the memo on. Both use the same
                    // text and so take up one entry, not two.
                    uri_factory::parse_host(other, other_host);
                    uri_factory::parse(other, ignored);
                }
                uri out = before;
                EXPECT_EQ(uri_factory::parse(input, out), valid) << input;
                expect_fields(out, expected, input);
            }
        }
    }
}

// The parser keeps per-thread scratch space; threads must not see each
// other's URLs.
TEST(uri_factory, parallel_parses_agree_with_single_threaded_ones)
{
    // Filled completely before a thread starts and only read afterwards, so it needs no lock. A
    // failed ASSERT here also returns while no thread is running.
    std::vector<uri> expected(valid_cases.size());
    for (std::size_t i = 0; i < valid_cases.size(); ++i)
        ASSERT_TRUE(uri_factory::parse(valid_cases[i].input, expected[i]));
    std::vector<std::thread> threads;
    // One counter per thread: no two threads write the same element, and the counters are read
    // only after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and must outlive them.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (std::size_t i = 0; i < valid_cases.size(); ++i) {
                    // Gives the threads different texts at the same time: thread 0 takes rows 0,
                    // 7, 14 and thread 1 takes rows 1, 8, 15.
                    const std::size_t k = (i * 7 + static_cast<std::size_t>(t)) % valid_cases.size();
                    uri out;
                    // A refused parse counts as a mismatch too, and the short circuit then skips
                    // the fields.
                    if (!uri_factory::parse(valid_cases[k].input, out) || out.host != expected[k].host ||
                        out.path != expected[k].path || out.query != expected[k].query)
                        ++mismatches[t];
                }
            }
        });
    }
    // Must come before the counters are read and before the captured vectors go out of scope;
    // destroying a joinable std::thread would end the program.
    for (auto& th : threads)
        th.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

} // namespace
