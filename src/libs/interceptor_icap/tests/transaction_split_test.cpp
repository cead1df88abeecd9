// Whole ICAP transactions without a socket: the answer must not depend on how
// the peer's bytes were cut into reads, and the faults found around the body
// pumps stay mended.
#include "generator.h"
#include "interceptor_icap/chunking.h"
#include "memory_transaction.h"
#include "test_processor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using icap_test::run_transaction;
using step = br::processing_step;

// Stops after the ISTAG line, without the blank line, so that a test can append the Encapsulated
// header and the rest of the answer. `continue_100` is a complete message.
const std::string ok_head =
    "ICAP/1.0 200 OK\r\nServer: Halvetra/7.1.0.3141/amd64\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n";
const std::string continue_100 =
    "ICAP/1.0 100 Continue\r\nServer: Halvetra/7.1.0.3141/amd64\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n\r\n";

// The builders below measure these heads for their offsets, so their length may change freely.
// Their URLs may not: the words "adapt" and "block" choose the verdict in engine(), and the other
// two heads must hold neither.
const std::string get_head = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string post_head = "POST http://example.test/up HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string adapt_head = "POST http://example.test/adapt HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string block_head = "GET http://example.test/block HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string res_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

// Frames data as one chunk: "hello" becomes "5\r\nhello\r\n". Empty data would give "0\r\n\r\n",
// which is the last chunk and ends a body, so callers write that ending out themselves.
std::string chunk(const std::string& data, const std::string& ext = "")
{
    return icap::to_hex(data.size()) + ext + "\r\n" + data + "\r\n";
}

// Gives the same text for the same length, in lower-case letters only, so body bytes can't be
// mistaken for chunk framing. The i / 97 term shifts the 26-letter cycle every 97 bytes: index 97
// gives 'e' where the plain cycle would give 'd'. A lost or repeated stretch therefore shows up in
// a comparison.
std::string body_of(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
    return s;
}

// `extra` is pasted in as whole header lines, so each needs its own "\r\n". The body offset counts
// from the first byte after the ICAP head and equals the size of the HTTP head: with the 57 bytes
// of get_head and no body the header reads "req-hdr=0, null-body=57".
std::string reqmod(const std::string& extra, const std::string& http_head, bool body)
{
    return "REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" + extra +
           "Encapsulated: req-hdr=0, " + (body ? "req-body=" : "null-body=") +
           std::to_string(http_head.size()) + "\r\n\r\n" + http_head;
}

// Two heads are encapsulated here, so the offsets add up: get_head takes 57 bytes and res_head 44,
// which gives "res-hdr=57, res-body=101".
std::string respmod(const std::string& extra, const std::string& response_head = res_head, bool body = true)
{
    return "RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" + extra +
           "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(get_head.size()) + ", " +
           (body ? "res-body=" : "null-body=") + std::to_string(get_head.size() + response_head.size()) +
           "\r\n\r\n" + get_head + response_head;
}

// The engine of these tests: blocks URLs holding "block", adapts those
// holding "adapt", asks for the whole body of responses whose type is HTML
// when `want_full` is set, and passes everything else.
std::shared_ptr<icap_test::test_processors> engine(bool want_full = false)
{
    auto p = std::make_shared<icap_test::test_processor>();
    // The step is ignored, so the URL alone decides, and "block" wins over "adapt" when a URL
    // holds both.
    p->on_request = [](step, std::shared_ptr<http::request> r, br::object_info&) {
        if (r->uri.find("block") != std::string::npos)
            return br::request_result{br::request_verdict::block, icap_test::block_page("blocked")};
        if (r->uri.find("adapt") != std::string::npos) {
            // The shared request is changed in place, which is why the verdict carries no
            // replacement object.
            r->headers.set_header("X-Adapted", "yes");
            return br::request_result{br::request_verdict::adapted, nullptr};
        }
        return br::request_result{br::request_verdict::allow, nullptr};
    };
    // `want_full` is captured by value because the hook outlives this call. The response itself is
    // not looked at: the flag and the step decide. Once the whole body is in, the step is no
    // longer partial_body, so the body passes unchanged.
    p->on_response = [want_full](step s, std::shared_ptr<http::request>, std::shared_ptr<http::response>,
                                 br::object_info&) {
        if (want_full && s == step::partial_body)
            return br::response_result{br::response_verdict::need_full_body, nullptr};
        return br::response_result{br::response_verdict::unchanged, nullptr};
    };
    return std::make_shared<icap_test::test_processors>(p);
}

// The body pumps frame what they relay one chunk per read, so the chunk
// sizes of a relayed body follow the reads. This joins the chunks of the
// first answer's body into one, keeping every other byte as it is.
std::string joined_chunks(const std::string& answer)
{
    std::size_t head_start = 0;
    std::size_t head_end = answer.find("\r\n\r\n");
    // Steps over interim "100 Continue" answers, each of which ends at its blank line, to reach
    // the head of the final answer. The 13 is the length of "ICAP/1.0 100 ".
    while (head_end != std::string::npos && answer.compare(head_start, 13, "ICAP/1.0 100 ") == 0) {
        head_start = head_end + 4;
        head_end = answer.find("\r\n\r\n", head_start);
    }
    // An answer with no complete head is returned as it is, so the caller still compares its raw
    // bytes.
    if (head_end == std::string::npos)
        return answer;
    const std::string head = answer.substr(head_start, head_end - head_start);
    auto body_key = head.find("-body=");
    if (body_key == std::string::npos || body_key < 3)
        return answer;
    // The three letters before "-body=" tell whether a chunked body follows. "null-body" yields
    // "ull" and the "resp-body" of an error answer yields "esp", so both answers are returned
    // untouched. The check on body_key above keeps the subtraction from wrapping.
    const std::string entity = head.substr(body_key - 3, 3);
    if (entity != "res" && entity != "req")
        return answer;
    // The offset counts from the byte after the blank line, hence the 4. std::stoul stops at the
    // first character that is not a digit, so whatever follows the number in the head does no
    // harm.
    const std::size_t body_start = head_end + 4 + std::stoul(head.substr(body_key + 6));
    if (body_start > answer.size())
        return answer;
    const std::string rest = answer.substr(body_start);
    auto collected = icap::chunking::collector::collect(rest);
    auto data = icap::unchunk(collected.chunks);
    // "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n" comes out as "5\r\nhello\r\n0\r\n\r\n". An empty body
    // skips chunk(), which would otherwise add a second last chunk. Bytes beyond `consumed`, such
    // as the answer to a following request, are kept as they came.
    return answer.substr(0, body_start) + (data->empty() ? "" : chunk(*data)) + "0\r\n\r\n" +
           rest.substr(collected.consumed);
}

struct transaction {
    // More than a label: answers_without_a_pump_are_byte_identical skips the entries whose name
    // contains "pump". An entry whose body is relayed needs that word, since its chunk sizes
    // follow the reads.
    const char* name;
    std::vector<std::string> turns; // each pushed once the connection waits
    // Handed to engine(), where it affects responses only.
    bool want_full = false;
};

std::vector<transaction> transactions()
{
    // Just over the 4096 bytes of the first scan, so the pumps are reached.
    const std::string body = body_of(4300);
    // A preview ending in "0; ieof" is the whole body, so it needs one turn. A preview ending in a
    // plain "0" may be answered by 100 Continue, and the remaining chunks then wait in a second
    // turn. The 4300 bytes are split at different places, such as 4096 + 100 + 104, so that chunk
    // borders fall before, on and after the 4096 mark.
    return {
        {"reqmod null-body 204, then a block on the same connection",
         {reqmod("Allow: 204\r\n", get_head, false), reqmod("", block_head, false)}},
        {"reqmod adapted head, connection closed", {reqmod("Connection: close\r\n", adapt_head, false)}},
        {"reqmod whole body in the preview",
         {reqmod("Preview: 5\r\nConnection: close\r\n", post_head, true) + chunk("hello") +
          "0; ieof\r\n\r\n"}},
        {"reqmod preview, 100 Continue, the rest through the direct pump",
         {reqmod("Preview: 5\r\nConnection: close\r\n", adapt_head, true) + chunk("hello") + "0\r\n\r\n",
          chunk(" world") + chunk("!") + "0\r\n\r\n"}},
        {"reqmod body without preview through the direct pump",
         {reqmod("Connection: close\r\n", post_head, true) + chunk(body.substr(0, 3000)) +
          chunk(body.substr(3000)) + "0\r\n\r\n"}},
        {"options", {"OPTIONS icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n"}},
        {"respmod null-body 204", {respmod("Allow: 204\r\nConnection: close\r\n", res_head, false)}},
        {"respmod preview passes with 204",
         {respmod("Preview: 4096\r\nConnection: close\r\n") + chunk("abc") + "0\r\n\r\n"}},
        {"respmod whole body in the preview",
         {respmod("Preview: 4096\r\nConnection: close\r\n") + chunk(body.substr(0, 300)) +
          "0; ieof\r\n\r\n"}},
        {"respmod preview, 100 Continue, collected and pumped out",
         {respmod("Preview: 4096\r\nConnection: close\r\n") + chunk(body.substr(0, 4096)) + "0\r\n\r\n",
          chunk(body.substr(4096, 100)) + chunk(body.substr(4196)) + "0\r\n\r\n"},
         true},
        {"respmod without preview, first bytes then the direct pump",
         {respmod("Connection: close\r\n") + chunk(body.substr(0, 4000)) + chunk(body.substr(4000)) +
          "0\r\n\r\n"}},
        {"respmod malformed chunk", {respmod("Connection: close\r\n") + "zz\r\n"}},
    };
}

TEST(transaction_split, answers_do_not_depend_on_where_reads_end)
{
    for (const auto& t : transactions()) {
        // The uncut run is the reference. It must not be empty, or a server that wrote nothing in
        // any run would pass. Each run gets a fresh engine and connection, so no state carries
        // over.
        const auto whole = run_transaction(engine(t.want_full), t.turns);
        ASSERT_FALSE(whole.written.empty()) << t.name;
        const std::string expected = joined_chunks(whole.written);
        std::size_t total = 0;
        for (const auto& turn : t.turns)
            total += turn.size();
        // Tries each inner byte position over all turns together, so one entry costs as many
        // transactions as it has bytes, over 4300 for the large bodies. ASSERT stops at the first
        // bad cut instead of reporting thousands.
        for (std::size_t cut = 1; cut < total; ++cut) {
            const auto split = run_transaction(engine(t.want_full), t.turns, {cut});
            ASSERT_EQ(joined_chunks(split.written), expected) << t.name << ", cut at " << cut;
            // Equal bytes are not enough: the sending side must also end up in the same state,
            // shut or still open.
            ASSERT_EQ(split.send_shut, whole.send_shut) << t.name << ", cut at " << cut;
        }
        const auto bytewise = run_transaction(engine(t.want_full), t.turns, {}, 1);
        EXPECT_EQ(joined_chunks(bytewise.written), expected) << t.name << ", a byte per read";
    }
}

// Without a pump in the path the bytes are the same, not only the body.
TEST(transaction_split, answers_without_a_pump_are_byte_identical)
{
    for (const auto& t : transactions()) {
        const std::string name = t.name;
        // Relayed bodies are left out because their chunk sizes depend on the reads. The rest are
        // compared raw, without joined_chunks(), so a change in framing fails here too.
        if (name.find("pump") != std::string::npos)
            continue;
        const auto whole = run_transaction(engine(t.want_full), t.turns);
        const auto bytewise = run_transaction(engine(t.want_full), t.turns, {}, 1);
        EXPECT_EQ(bytewise.written, whole.written) << t.name;
    }
}

TEST(body_pumps, a_last_chunk_with_ieof_ends_the_body)
{
    // Larger than the 4096-byte preview, so 904 bytes are left to arrive after 100 Continue,
    // closed by "0; ieof" instead of the plain last chunk.
    const std::string body = body_of(5000);
    // After 100 Continue, the collected body is scanned and pumped out.
    auto collected = run_transaction(
        engine(true), {respmod("Preview: 4096\r\n") + chunk(body.substr(0, 4096)) + "0\r\n\r\n",
                       chunk(body.substr(4096)) + "0; ieof\r\n\r\n"});
    // The collected body leaves as one chunk of 5000 bytes although it arrived as two, and its
    // last chunk is a plain "0" without the ieof extension.
    const std::string page = ok_head +
                             "Encapsulated: res-hdr=0, res-body=" + std::to_string(res_head.size()) +
                             "\r\n\r\n" + res_head + chunk(body) + "0\r\n\r\n";
    EXPECT_EQ(collected.written, continue_100 + page);
    // Neither request asks for "Connection: close", so a body that was properly ended leaves the
    // connection reading.
    EXPECT_TRUE(collected.reading) << "waits for the next transaction";
    // The direct pump relays, then ends the answer.
    auto relayed =
        run_transaction(engine(), {reqmod("Preview: 5\r\n", adapt_head, true) + chunk("hello") + "0\r\n\r\n",
                                   chunk(" world") + "0; ieof\r\n\r\n"});
    // The relay keeps the incoming pieces apart: 5 bytes from the preview, then 6 from the second
    // turn.
    EXPECT_TRUE(relayed.written.ends_with("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"))
        << ::testing::PrintToString(relayed.written);
}

TEST(body_pumps, a_failure_after_the_answer_started_closes_without_a_second_answer)
{
    // These bytes form the second turn, sent once the preview has been taken and the adapted
    // answer can no longer be replaced by an error answer.
    const std::vector<std::string> after_head = {
        "zz\r\n",                                // a malformed chunk size
        chunk("abc") + "0\r\n\r\n" + chunk("x"), // a complete chunk after the last one
        "0\r\n\r\nextra",                        // bytes after the last chunk
    };
    for (const auto& bad : after_head) {
        auto run = run_transaction(
            engine(), {reqmod("Preview: 5\r\n", adapt_head, true) + chunk("hello") + "0\r\n\r\n", bad});
        EXPECT_TRUE(run.closed) << bad;
        // The final answer starts right after the interim one, at continue_100.size(). Searching
        // from one byte later misses its own "ICAP/1.0 ", so a hit can only be another answer.
        EXPECT_EQ(run.written.find("ICAP/1.0 ", continue_100.size() + 1), std::string::npos)
            << "a second answer was written after " << ::testing::PrintToString(bad);
        // Without a last chunk the peer can tell that the body is incomplete. Ending it normally
        // would pass off a cut body as whole.
        EXPECT_EQ(run.written.find("\r\n0\r\n\r\n"), std::string::npos) << "the answer was ended";
    }
}

// After an answer that ends the connection, the connection is closed at once
// only when the peer's request was read to its end and nothing else of the
// peer's waits; otherwise its bytes are drained until its end of stream.
TEST(last_answer, closes_at_once_only_when_the_peer_is_done)
{
    struct row {
        const char* name;
        std::vector<std::string> turns;
        // False means the connection stays open for reading after the answer. On a TCP socket,
        // closing with unread input can cause a reset that discards an answer the peer has not
        // read yet.
        bool closed_at_once;
    };
    const std::string options = "OPTIONS icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // The blocked requests differ only in what is left of the peer's input: nothing, a further
    // request, or a body announced by "req-body" that has not been read. In the error row the
    // offset "x" is not a number, so the end of the request can't be known.
    const row rows[] = {
        {"block of a request without a body", {reqmod("", block_head, false)}, true},
        {"block after a kept-alive transaction",
         {reqmod("Allow: 204\r\n", get_head, false), reqmod("", block_head, false)},
         true},
        {"options", {options}, true},
        {"block with the next request already in",
         {reqmod("", block_head, false) + reqmod("", get_head, false)},
         false},
        {"block decided on the head, the body still to come", {reqmod("", block_head, true)}, false},
        {"block decided on the head, with some body in",
         {reqmod("", block_head, true) + chunk("abc")},
         false},
        {"error answer",
         {"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nEncapsulated: req-hdr=x\r\n\r\n"},
         false},
    };
    for (const auto& r : rows) {
        const auto run = run_transaction(engine(), r.turns);
        // The sending side is shut in every row, because each last answer ends the connection.
        // Only the reading side differs.
        EXPECT_TRUE(run.send_shut) << r.name;
        EXPECT_EQ(run.closed, r.closed_at_once) << r.name;
        EXPECT_EQ(run.reading, !r.closed_at_once) << r.name << ": drains until the peer's end";
    }
}

} // namespace

namespace {

// One Preview parser serves both methods; each keeps the quotes its error
// texts always had.
TEST(preview_value, errors_keep_each_methods_text)
{
    // The part common to the expected answers, from the end of the status line to the blank line
    // before the error text. The answers are compared byte for byte, so a change in header order
    // fails here.
    const std::string tail = "\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nService: Vorquell Halvetra 7.1.0.3141\r\n"
                             "Connection: close\r\nEncapsulated: resp-body=0\r\n\r\n";
    struct row {
        std::string request;
        std::string answer;
    };
    // REQMOD puts the bad value in single quotes and RESPMOD in double quotes. The values cover
    // digits with a trailing letter, a sign without digits, and twenty nines, which is more than
    // 64 bits can hold (about 1.8e19).
    const row rows[] = {
        {reqmod("Preview: 5x\r\n", post_head, true) + chunk("hello") + "0\r\n\r\n",
         "ICAP/1.0 400 Standard Exception" + tail +
             "ICAP Internal Server Error: icap_message - invalid Preview value '5x'\r\n\r\n"},
        {respmod("Preview: -\r\n") + chunk("abc") + "0\r\n\r\n",
         "ICAP/1.0 400 Standard Exception" + tail +
             "ICAP Internal Server Error: icap_message - invalid Preview value \"-\"\r\n\r\n"},
        {reqmod("Preview: 99999999999999999999\r\n", post_head, true) + chunk("hello") + "0\r\n\r\n",
         "ICAP/1.0 400 Standard Exception" + tail +
             "ICAP Internal Server Error: icap_message - Preview value out of range "
             "'99999999999999999999'\r\n\r\n"},
    };
    for (const auto& r : rows) {
        const auto run = run_transaction(engine(), {r.request});
        // Full equality also shows that no 100 Continue came before the error and that the chunks
        // sent along drew no second answer.
        EXPECT_EQ(run.written, r.answer);
        EXPECT_TRUE(run.send_shut);
    }
}

} // namespace
