/*
 * The decoder of event files is tested along two routes: UnmarshalJSON takes the whole text, and
 * DecodeEventStream pulls it from a reader and hands over one event at a time. Both must give the
 * same events and the same error texts, so most tables run each text through both. decode_stream
 * and decode_ok do this work. Further tests look at the memory held for a large file, at a reader
 * that fails and at a single event object.
 */
#include "monitoring/event.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using monitoring::ArrayOfEvents;
using monitoring::MonitoringEvent;

// `text` decoded through a reader that hands out `step` bytes at a time;
// the events of the last list, as ArrayOfEvents keeps them.
common::Error decode_stream(const std::string& text, std::size_t step, std::vector<MonitoringEvent>& out)
{
    std::size_t at = 0;
    // The position lives outside the lambda and moves on with each call. A read gives the smallest
    // of the buffer size, the step and what is left, and 0 means the end. With step 1 a text of 20
    // bytes takes 20 reads of one byte, then one of 0, so every token, escape and multi-byte
    // character is split.
    const monitoring::EventByteSource source = [&](char* into, std::size_t size) {
        const std::size_t n = std::min({size, step, text.size() - at});
        std::copy_n(text.data() + at, n, into);
        at += n;
        return common::Result<std::size_t>(n);
    };
    monitoring::EventStreamHandlers handlers;
    // A second "events" key starts a new list, and clearing here drops the events of the first.
    // With two events in the first list and one in the second, one remains, just as in
    // ArrayOfEvents.
    handlers.List = [&](std::size_t) { out.clear(); };
    // push_back copies the event, so the result does not depend on what the decoder does with its
    // object afterwards.
    handlers.Event = [&](std::size_t, MonitoringEvent& event) { out.push_back(event); };
    return monitoring::DecodeEventStream(source, handlers);
}

// Decodes whole and, split at every byte, in pieces: the same events.
ArrayOfEvents decode_ok(const std::string& text)
{
    ArrayOfEvents events;
    const auto error = events.UnmarshalJSON(text);
    // ASSERT_FALSE can be used only in functions that return void, so a failure is recorded here
    // and the function goes on. Callers must check the number of events before they index into
    // them.
    EXPECT_FALSE(error) << text << ": " << error.message();
    std::vector<MonitoringEvent> streamed;
    const auto stream_error = decode_stream(text, 1, streamed);
    EXPECT_FALSE(stream_error) << text << ": " << stream_error.message();
    EXPECT_EQ(streamed, events.Events) << text;
    return events;
}

TEST(Decoder, ReadsEveryFieldTheWriterWrites)
{
    history::event e = monitoring_test::sample_event(77);
    // All 64 bits are set, a value that a signed field could not hold.
    e.categories = 0xFFFFFFFFFFFFFFFFull;
    // Quotes and backslashes must be escaped by the writer and restored by the decoder, so this
    // text checks that the two agree.
    e.user_agent = "Mozilla/5.0 (X11) \"quoted\" \\ back";
    e.user_eui = "00:11:22:33:44:55";
    e.content_type = "text/html; charset=utf-8";
    e.referer = "http://ref.example/";
    e.param2 = "detail\twith tab";
    e.trusted = 1;
    e.size_approx = 99;
    history::event empty; // texts written as "-", numbers 0
    const auto events = decode_ok(monitoring_test::event_file({e, empty}));
    ASSERT_EQ(events.Events.size(), 2u);
    const MonitoringEvent& m = events.Events[0];
    EXPECT_EQ(m.Timestamp, 1700000000);
    // Values not set above, such as this one, come from sample_event.
    EXPECT_EQ(m.Iid, 77);
    EXPECT_EQ(m.Message, 2);
    EXPECT_EQ(m.Size, 10);
    EXPECT_EQ(m.Size_approx, 99);
    EXPECT_EQ(m.Duration, 15);
    EXPECT_EQ(m.Flags, 63);
    EXPECT_EQ(m.Categories, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(m.Trusted, 1);
    EXPECT_EQ(m.Timing, 7);
    EXPECT_EQ(m.Level, 1);
    EXPECT_EQ(m.Verdict, 0);
    EXPECT_EQ(m.Method, 1);
    EXPECT_EQ(m.Mtime, 3);
    EXPECT_EQ(m.Module, 0x400);
    EXPECT_EQ(m.User_ip, "10.0.0.5");
    EXPECT_EQ(m.User_name, "alice");
    EXPECT_EQ(m.User_agent, "Mozilla/5.0 (X11) \"quoted\" \\ back");
    EXPECT_EQ(m.Policy, "default");
    EXPECT_EQ(m.Member, "staff");
    EXPECT_EQ(m.User_eui, "00:11:22:33:44:55");
    EXPECT_EQ(m.Host, "www.example.co.uk");
    EXPECT_EQ(m.Url, "http://www.example.co.uk/a/b.html?x=1");
    EXPECT_EQ(m.Referer, "http://ref.example/");
    EXPECT_EQ(m.Content_type, "text/html; charset=utf-8");
    EXPECT_EQ(m.Param1, "allowed");
    EXPECT_EQ(m.Param2, "detail\twith tab");
    const MonitoringEvent& blank = events.Events[1];
    // The dash is kept as plain text and is not turned back into an empty one.
    EXPECT_EQ(blank.Url, "-");
    EXPECT_EQ(blank.Timestamp, 0);
}

TEST(Decoder, AcceptsWhatTheRulesAllow)
{
    struct Case {
        std::string text;
        std::size_t count;
        // May be left empty when the count says enough. Calling an empty std::function throws,
        // hence the test before the call in the loop.
        std::function<void(const ArrayOfEvents&)> check;
    };
    // Key names match in any case, both for the list and for the fields. Unknown keys are skipped
    // together with their nested values, and a null or missing list counts as no events.
    const Case cases[] = {
        {R"({"events":[{"timestamp":1},{"Timestamp":2},{"TIMESTAMP":3}]})", 3,
         [](const ArrayOfEvents& a) {
             EXPECT_EQ(a.Events[0].Timestamp, 1);
             EXPECT_EQ(a.Events[1].Timestamp, 2);
             EXPECT_EQ(a.Events[2].Timestamp, 3);
         }},
        {R"({"Events":[{}]})", 1, {}},
        {R"({"EVENTS":[{"user_IP":"1.2.3.4"}]})", 1,
         [](const ArrayOfEvents& a) { EXPECT_EQ(a.Events[0].User_ip, "1.2.3.4"); }},
        {R"({"events":null})", 0, {}},
        {R"({"events":[]})", 0, {}},
        {R"({})", 0, {}},
        {R"({"other":{"a":[1,[2,{"b":null}],true,"x\"y",-1.5e3]},"":7,"events":[{"x":{"y":[[]]},"iid":4}]})",
         1, [](const ArrayOfEvents& a) { EXPECT_EQ(a.Events[0].Iid, 4); }},
        {R"({"events":[{"size":null,"policy":null,"size_approx":5,"size":3}]})", 1,
         [](const ArrayOfEvents& a) {
             // A repeated key overwrites the earlier value, so the 3 replaces the null. In the
             // next row the order is reversed and the null sets 7 back to 0, so null is not simply
             // ignored.
             EXPECT_EQ(a.Events[0].Size, 3);
             EXPECT_EQ(a.Events[0].Size_approx, 5);
             EXPECT_EQ(a.Events[0].Policy, "");
         }},
        {R"({"events":[{"size":7,"size":null}]})", 1,
         [](const ArrayOfEvents& a) { EXPECT_EQ(a.Events[0].Size, 0); }},
        // The last "events" key wins.
        {R"({"events":[{"iid":1},{"iid":2}],"events":[{"iid":3}]})", 1,
         [](const ArrayOfEvents& a) { EXPECT_EQ(a.Events[0].Iid, 3); }},
        {R"({"events":[{"size":-9223372036854775808,"categories":18446744073709551615,"iid":-0}]})", 1,
         [](const ArrayOfEvents& a) {
             // These are the outermost values that fit: the lowest signed 64-bit number and the
             // highest unsigned one. One above the signed maximum is refused in
             // RefusesWhatTheRulesForbid.
             EXPECT_EQ(a.Events[0].Size, INT64_MIN);
             EXPECT_EQ(a.Events[0].Categories, UINT64_MAX);
         }},
        // Nothing after the closing brace is looked at.
        {"{\"events\":[{\"iid\":8}]} trailing {[ garbage", 1, {}},
        {" \n\t{ \"events\" : [ { \"iid\" : 8 } ] }", 1, {}},
        {R"({"events":[{"url":"\u00e9\ud83d\ude00\/x","host":"\ud800x","param1":"a\u0000b"}]})", 1,
         [](const ArrayOfEvents& a) {
             EXPECT_EQ(a.Events[0].Url, "\xc3\xa9\xf0\x9f\x98\x80/x");
             EXPECT_EQ(a.Events[0].Host, "\xef\xbf\xbdx"); // a lone surrogate is replaced
             // The length is given because a string built from the literal alone would end at the
             // zero byte.
             EXPECT_EQ(a.Events[0].Param1, std::string("a\0b", 3));
         }},
        // Bytes that are not UTF-8 are replaced, the rest kept.
        {"{\"events\":[{\"user_agent\":\"a\xff"
         "b\xc3\xa9\"}]}",
         1,
         [](const ArrayOfEvents& a) {
             // The literal is split because b is also a hex digit and would otherwise be taken
             // into the \xbd escape.
             EXPECT_EQ(a.Events[0].User_agent, "a\xef\xbf\xbd"
                                               "b\xc3\xa9");
         }},
    };
    for (const auto& c : cases) {
        const auto events = decode_ok(c.text);
        // The checks index into the events, so a wrong count must end the test first.
        ASSERT_EQ(events.Events.size(), c.count) << c.text;
        if (c.check)
            c.check(events);
    }
}

TEST(Decoder, RefusesWhatTheRulesForbid)
{
    struct Case {
        std::string text;
        const char* error; // a part of the error text
    };
    // Events are counted from 1 in the messages, so the bad entry in [{},1] is event 2. Numbers
    // are judged by how they are written: 1.0 and 1e3 are refused although their values are whole.
    // In 012 the number ends after the 0, which makes the 1 the invalid character. Values under
    // unknown keys are skipped but still have to be valid JSON, and 600 nested arrays are beyond
    // the depth allowed.
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {"[]", "not a JSON object"},
        {"42", "not a JSON object"},
        {R"({"events":{}})", "not an array"},
        {R"({"events":"x"})", "not an array"},
        {R"({"events":[null]})", "event 1 is not a JSON object"},
        {R"({"events":[{},1]})", "event 2 is not a JSON object"},
        {R"({"events":[{"size":1.0}]})", "whole number"},
        {R"({"events":[{"size":1e3}]})", "whole number"},
        {R"({"events":[{"size":"12"}]})", "cannot decode a JSON string into the integer field Size"},
        {R"({"events":[{"size":true}]})", "cannot decode a JSON boolean into the integer field Size"},
        {R"({"events":[{"categories":-1}]})", "out of range for the field Categories"},
        {R"({"events":[{"iid":9223372036854775808}]})", "out of range for the field Iid"},
        {R"({"events":[{"url":5}]})", "cannot decode a JSON number into the text field Url"},
        {R"({"events":[{"policy":["a"]}]})", "cannot decode a JSON array into the text field Policy"},
        {R"({"events":[{"policy":{}}]})", "cannot decode a JSON object into the text field Policy"},
        {R"({"events":[{"size":012}]})", "invalid character '1'"},
        {R"({"events":[{"size":-}]})", "invalid character '}'"},
        {"{\"events\":[{\"url\":\"a\x01"
         "b\"}]}",
         "control byte"},
        {R"({"events":[{"url":"\q"}]})", "invalid escape"},
        {R"({"events":[{"url":"\u12"}]})", "invalid \\u escape"},
        {R"({"events":[{"iid":1})", "unexpected end of JSON input"},
        {R"({"events":[{"iid":1}] "x":1})", "invalid character '\"'"},
        {R"({"events":[{"iid" 1}]})", "invalid character '1'"},
        {R"({"x":[1,]})", "invalid character ']'"},
        {R"({"x":tru})", "invalid character 't'"},
        {R"({"x":01})", "invalid character '1'"},
        {R"({"x":1.})", "invalid character '}'"},
        {"{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}", "nested too deeply"},
    };
    for (const auto& c : cases) {
        ArrayOfEvents events;
        const auto error = events.UnmarshalJSON(c.text);
        ASSERT_TRUE(error) << c.text;
        EXPECT_NE(error.message().find(c.error), std::string::npos) << c.text << ": " << error.message();
        // In pieces: the very same error, offset included.
        std::vector<MonitoringEvent> streamed;
        // One-byte reads put the end of a read at every possible place, so the message must not
        // depend on where the input was cut.
        EXPECT_EQ(decode_stream(c.text, 1, streamed).message(), error.message()) << c.text;
    }
}

// A file far larger than the reader's window is decoded in bounded pieces:
// the bytes are made as they are asked for, and the window the decoder holds
// stays near one read, not the file.
TEST(Decoder, LargeFilesAreDecodedInBoundedPieces)
{
    const std::string one = monitoring_test::event_file({monitoring_test::sample_event(1)});
    const std::string head = "{\"events\":[";
    // The text between the first [ and the last ] is one event just as the writer writes it, ready
    // to be repeated.
    const auto open = one.find('[') + 1;
    const std::string event = one.substr(open, one.rfind(']') - open);
    const std::size_t count = 30000; // about 15 MB
    std::size_t made = 0, at = 0;
    std::string pending = head;
    const monitoring::EventByteSource source = [&](char* into, std::size_t size) {
        // A new piece is made only when the last one is used up. For made = 0 it is the bare
        // event, for 1 to 29999 a comma and the event, and for 30000 the closing "]}". After that
        // made is 30001, nothing is left to copy and the read returns 0 as the end.
        while (at == pending.size() && made <= count) {
            pending = made < count ? (made == 0 ? "" : ", ") + event : std::string("]}");
            at = 0;
            ++made;
        }
        // A read never goes past the current piece, so the decoder often gets less than it asked
        // for and must not take that for the end.
        const std::size_t n = std::min(size, pending.size() - at);
        std::copy_n(pending.data() + at, n, into);
        at += n;
        return common::Result<std::size_t>(n);
    };
    std::size_t seen = 0, bytes = 0;
    monitoring::EventStreamHandlers handlers;
    handlers.Event = [&](std::size_t list, MonitoringEvent& e) {
        // Lists are numbered from 0, and this text has a single one.
        EXPECT_EQ(list, 0u);
        EXPECT_EQ(e.Iid, 1);
        ++seen;
    };
    std::size_t peak = 0;
    // The optional third argument receives the largest amount of text the decoder held at one
    // time.
    const auto error = monitoring::DecodeEventStream(source, handlers, &peak);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(seen, count);
    // The 2 stands for the comma and space before an event. The total comes out 11 bytes short,
    // the length of the head, which does not matter for a lower bound.
    bytes = count * (event.size() + 2);
    EXPECT_GT(bytes, 10u << 20);
    // The input is over 10 MiB and the limit is 256 KiB, so the decoder may hold at most a
    // fortieth of it. Keeping the whole text in memory would fail here.
    EXPECT_LE(peak, 256u << 10) << "of " << bytes << " bytes";
}

TEST(Decoder, AFailingReaderIsTheError)
{
    int calls = 0;
    const monitoring::EventByteSource source = [&](char* into, std::size_t size) {
        // The first read gives a valid but unfinished text and the second fails. The reader's own
        // error must come back unchanged, not a complaint about the early end of the JSON.
        if (calls++ == 0) {
            const std::string start = "{\"events\":[{\"iid\":1}";
            const std::size_t n = std::min(size, start.size());
            std::copy_n(start.data(), n, into);
            return common::Result<std::size_t>(n);
        }
        return common::Result<std::size_t>(0, common::Error("read: Input/output error"));
    };
    // No handlers are set, so the decoder has to cope with a complete event that nobody takes.
    const auto error = monitoring::DecodeEventStream(source, {});
    EXPECT_EQ(error.message(), "read: Input/output error");
}

TEST(Decoder, OneEventObjectAlone)
{
    MonitoringEvent event;
    // A bare event object without the surrounding list follows the same rules: keys in any case,
    // and no text for an integer field.
    EXPECT_FALSE(event.UnmarshalJSON(R"({"Iid": 5, "URL": "http://a/"})"));
    EXPECT_EQ(event.Iid, 5);
    EXPECT_EQ(event.Url, "http://a/");
    EXPECT_TRUE(event.UnmarshalJSON(R"({"Iid": "5"})"));
}

TEST(Decoder, SurrogatesOutsideAPairBecomeReplacementCharacters)
{
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(\udc00)", fffd},                                // a lone low surrogate
        {R"(a\udfffb)", "a" + fffd + "b"},                  // the last low one
        {R"(\ud800\u0041)", fffd + "A"},                    // a high one before another escape
        {R"(\ud800\udc00)", "\xf0\x90\x80\x80"},            // a pair: U+10000
        {R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf"},            // a pair: U+10FFFF
        {"x\xed\xa0\x80y", "x" + fffd + fffd + fffd + "y"}, // U+D800 written as raw bytes
        {"\xed\xbf\xbf", fffd + fffd + fffd},               // U+DFFF written as raw bytes
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},                   // U+D7FF, just below, is kept
        {"\xee\x80\x80", "\xee\x80\x80"},                   // U+E000, just above, is kept
    };
    for (const auto& [text, host] : cases) {
        // decode_ok also reads the text byte by byte, so the two halves of a pair arrive in
        // different reads and must still be joined.
        const auto events = decode_ok(R"({"events":[{"host":")" + text + R"("}]})");
        ASSERT_EQ(events.Events.size(), 1u) << text;
        EXPECT_EQ(events.Events[0].Host, host) << text;
    }
}

} // namespace
