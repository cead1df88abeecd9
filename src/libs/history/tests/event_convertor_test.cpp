/*
 * Pins the exact text event_convertor makes from events: the JSON object, the escaping of one
 * string, the document around a batch, and the one-line text form. A fully filled event feeds the
 * two whole-output checks, while the other tests build small events or run tables of inputs.
 * Outputs are compared byte for byte or searched for exact fragments, so a changed separator, line
 * break or field order fails here.
 */
#include "engines/category_mapper.h"
#include "history/event_convertor.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using history::event;
using history::event_convertor;

// Every text differs from the others, so two swapped strings show up in the exact comparisons.
event sample_event()
{
    event e;
    e.timestamp = 1700000000;
    e.iid = 42;
    e.message = 2;
    e.size = 10;
    e.size_approx = 1234;
    e.duration = 15;
    // 63 sets the six lowest bits, and the text form accordingly lists six names, each with a
    // plus.
    e.flags = 63;
    // 1024 is bit 10 alone: the JSON prints the number, the text form the name the mapper gives
    // for 10.
    e.categories = 1024;
    e.trusted = 1;
    e.timing = 7;
    e.level = 1;
    e.verdict = 2;
    e.method = 1;
    e.mtime = 3;
    e.module = 0x400;
    e.user_ip = "10.0.0.5";
    e.user_name = "alice";
    e.user_eui = "00:11:22:33:44:55";
    e.user_agent = "curl/7.88";
    e.policy = "default";
    e.member = "10.0.0.0/24";
    e.host = "example.com";
    e.url = "http://example.com/a?b=c";
    e.referer = "http://ref.example/";
    e.content_type = "text/html";
    e.param1 = "blocked";
    e.param2 = "adult";
    return e;
}

TEST(event_convertor, object_text_is_exact)
{
    // The leftover text must vanish: to_json replaces what the string held, unlike wrap, which
    // appends.
    std::string out = "left over";
    event_convertor::to_json(sample_event(), out);
    EXPECT_EQ(out, "{\n"
                   "\t\"timestamp\":1700000000,\n"
                   "\t\"iid\":42,\n"
                   "\t\"duration\":15,\n"
                   "\t\"timing\":7,\n"
                   "\t\"size\":10,\n"
                   "\t\"size_approx\":1234,\n"
                   "\t\"flags\":63,\n"
                   "\t\"categories\":1024,\n"
                   "\t\"trusted\":1,\n"
                   "\t\"message\":2,\n"
                   "\t\"user_ip\":\"10.0.0.5\",\n"
                   "\t\"user_eui\":\"00:11:22:33:44:55\",\n"
                   "\t\"user_name\":\"alice\",\n"
                   "\t\"user_agent\":\"curl/7.88\",\n"
                   "\t\"policy\":\"default\",\n"
                   "\t\"member\":\"10.0.0.0/24\",\n"
                   "\t\"content_type\":\"text/html\",\n"
                   "\t\"level\":1,\n"
                   "\t\"verdict\":2,\n"
                   "\t\"module\":1024,\n"
                   "\t\"param1\":\"blocked\",\n"
                   "\t\"param2\":\"adult\",\n"
                   "\t\"mtime\":3,\n"
                   "\t\"method\":1,\n"
                   "\t\"host\":\"example.com\",\n"
                   "\t\"referer\":\"http://ref.example/\",\n"
                   "\t\"url\":\"http://example.com/a?b=c\"}\n");
}

// Readers of the JSON meet every key in every object, since an unset field is written as a dash or
// a zero and not left out.
TEST(event_convertor, empty_strings_are_dashes_and_numbers_zero)
{
    event e;
    e.timestamp = 5;
    std::string out;
    event_convertor::to_json(e, out);
    EXPECT_NE(out.find("\t\"timestamp\":5,\n"), std::string::npos);
    for (const char* key : {"user_ip", "user_eui", "user_name", "user_agent", "policy", "member",
                            "content_type", "param1", "param2", "host", "referer"}) {
        EXPECT_NE(out.find(std::string("\t\"") + key + "\":\"-\",\n"), std::string::npos) << key;
    }
    // The url is checked apart from the loop because it closes the object: a brace and a line
    // break follow it where the other fields have a comma.
    EXPECT_NE(out.find("\t\"url\":\"-\"}\n"), std::string::npos);
    for (const char* key : {"iid", "duration", "timing", "size", "size_approx", "flags", "categories",
                            "trusted", "message", "level", "verdict", "module", "mtime", "method"}) {
        EXPECT_NE(out.find(std::string("\t\"") + key + "\":0,\n"), std::string::npos) << key;
    }
    EXPECT_EQ(out.find("\"\""), std::string::npos) << "no field is ever an empty string";
}

TEST(event_convertor, wrap_escapes)
{
    struct row {
        // A std::string and not a C string, because one row carries a NUL in its middle and its
        // length must survive.
        std::string in;
        std::string out;
    };
    const row rows[] = {
        {"", "\"-\""},
        {"-", "\"-\""},
        {"a\"b\\c\td", "\"a\\\"b\\\\c\\td\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""}, // the whole value, not cut at the NUL
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"\x1b[31m", "\"\\u001b[31m\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""}, // UTF-8 copied unchanged
        {"/path?x=1&y=<2>", "\"/path?x=1&y=<2>\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(event_convertor::wrap_string(r.in), r.out);
        // The x must still lead the result, which shows that wrap adds to the end of its output.
        std::string appended = "x";
        event_convertor::wrap(r.in, appended);
        EXPECT_EQ(appended, "x" + r.out);
    }
}

TEST(event_convertor, wrap_writes_bytes_that_are_not_utf8_as_replacement_characters)
{
    struct row {
        std::string in;
        std::string out; // between the quotes; "*" stands for U+FFFD
    };
    // The number of marks depends on where a sequence goes wrong. E2 82 is a proper beginning of a
    // three-byte character, so when x cuts it short both bytes share one mark. After E0 the byte
    // 80 is not allowed, so E0 80 AF has no proper beginning longer than one byte and gives three
    // marks.
    const row rows[] = {
        {"Mozilla\xff\xfe/5.0", "Mozilla**/5.0"},
        {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xe0\xa0\x80 \xed\x9f\xbf", // valid edges copied
         "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xe0\xa0\x80 \xed\x9f\xbf"},
        {"a\xc3", "a*"},                               // cut at the end
        {"\xe2\x82x", "*x"},                           // one mark for the cut sequence, the next byte kept
        {"\xe2\x82\"", "*\\\""},                       // an escaped byte right after is still escaped
        {"\x80\xbf", "**"},                            // lone continuation bytes
        {"\xc0\xaf\xc1\xbf", "****"},                  // overlong two-byte forms
        {"\xe0\x80\xaf", "***"},                       // overlong three-byte form
        {"\xed\xa0\x80", "***"},                       // a surrogate
        {"\xf4\x90\x80\x80 \xf5\xf8\xff", "**** ***"}, // above U+10FFFF, bytes never used
    };
    std::string mark = "\xef\xbf\xbd";
    for (const auto& r : rows) {
        std::string expected = "\"";
        // Each star grows into the three bytes of the mark, so "a*" expects four bytes between the
        // quotes. A row therefore cannot expect a literal star.
        for (char c : r.out)
            expected += c == '*' ? mark : std::string(1, c);
        expected += '"';
        EXPECT_EQ(event_convertor::wrap_string(r.in), expected) << r.out;
    }
}

TEST(event_convertor, document_of_two_events)
{
    event a;
    a.iid = 1;
    event b;
    b.iid = 2;
    std::string one;
    std::string two;
    event_convertor::to_json(a, one);
    event_convertor::to_json(b, two);

    std::string doc;
    event_convertor::to_json(history::batch{a, b}, doc);
    // Building the expectation from the single objects ties the two overloads together: the
    // document adds only its frame and a comma with a space between events.
    EXPECT_EQ(doc, "{ \"events\" : [" + one + ", " + two + "]}");
    EXPECT_EQ(doc.substr(0, 14), "{ \"events\" : [");
    // Each object ends with a line break, so the comma between two events starts a new line.
    EXPECT_NE(doc.find("\"-\"}\n, {\n\t\"timestamp\""), std::string::npos);
    EXPECT_EQ(doc.substr(doc.size() - 4), "}\n]}");

    // doc still holds the two events here, so this also shows that the batch form overwrites its
    // output.
    event_convertor::to_json(history::batch{}, doc);
    EXPECT_EQ(doc, "{ \"events\" : []}");
}

TEST(event_convertor, text_form)
{
    event e = sample_event();
    // Blanks inside a value would look like column separators in the text form, so they are
    // expected as underscores.
    e.user_agent = "Mozilla 5.0 (X11)";
    e.policy = "kids policy";
    // The emptied type must still hold its column: it appears as the dash between GET and the
    // host.
    e.content_type.clear();
    std::string out;
    event_convertor::to_string(e, out);
    // The time is 1700000000 seconds in UTC, so the result must not depend on the machine's time
    // zone. In 7/15ms the timing comes before the duration, the reverse of their order in the
    // JSON.
    EXPECT_EQ(out,
              "[2023-11-14 22:13:20] 42 7/15ms 10 1234 "
              "adult+,categories+,file+,adblock+,privacy+,http+ " +
                  std::string(categories::mapper::name_of(10)) +
                  " REQMOD 10.0.0.5 00:11:22:33:44:55 alice Mozilla_5.0_(X11) kids_policy 10.0.0.0/24 "
                  "headers_only generate_artificial_response categories blocked adult 3 GET - example.com "
                  "http://ref.example/ http://example.com/a?b=c");
}

TEST(event_convertor, method_words)
{
    // The cast to 99 gives a value with no enumerator of its own, which must fall back to the same
    // word as unknown.
    const std::pair<history::method, const char*> rows[] = {
        {history::method::get, "GET"},         {history::method::post, "POST"},
        {history::method::head, "HEAD"},       {history::method::del, "DELETE"},
        {history::method::options, "OPTIONS"}, {history::method::put, "PUT"},
        {history::method::trace, "TRACE"},     {history::method::connect, "CONNECT"},
        {history::method::unknown, "UNKNOWN"}, {static_cast<history::method>(99), "UNKNOWN"},
    };
    for (const auto& [m, word] : rows) {
        std::ostringstream s;
        s << m;
        EXPECT_EQ(s.str(), word);
    }
}

} // namespace
