// RESPMOD transactions against a real server on loopback: the exact bytes
// Squid would receive for each path through the states.
#include "http/response.h"
#include "icap_fixture.h"
#include "test_processor.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace {

using icap_test::test_processor;
using icap_test::test_processors;
using step = br::processing_step;

const std::string server_text = "Halvetra/7.1.0.3141/amd64";
const std::string ok_lines =
    "ICAP/1.0 200 OK\r\nServer: " + server_text + "\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n";
// Carries no Connection line, even where the request asked for close and the server does close
// afterwards.
const std::string answer_204 = "ICAP/1.0 204 No Content\r\nServer: " + server_text +
                               "\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nEncapsulated: null-body=0\r\n\r\n";
const std::string answer_100 =
    "ICAP/1.0 100 Continue\r\nServer: " + server_text + "\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n\r\n";

const std::string req_head = "GET http://example.test/page HTTP/1.1\r\nHost: example.test\r\n\r\n";

// The bare head is 44 bytes long. `extra` must hold whole header lines, each with its own CRLF,
// because the blank line follows it directly.
std::string res_head(const std::string& extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + extra + "\r\n";
}

// The server writes chunk sizes in lower-case hex without leading zeros, and %zx gives the same
// form, so both sides can be compared as bytes.
std::string hex(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

std::string chunk(const std::string& data, const std::string& ext = "")
{
    return hex(data.size()) + ext + "\r\n" + data + "\r\n";
}

// Splits a body into chunks of `piece` bytes, then the last chunk.
std::string chunked(const std::string& body, std::size_t piece = 4000, const std::string& last = "0\r\n\r\n")
{
    std::string out;
    // An empty body skips the loop and leaves just the last chunk. `piece` must not be 0, or the
    // loop would never advance.
    for (std::size_t i = 0; i < body.size(); i += piece)
        out += chunk(body.substr(i, piece));
    return out + last;
}

// An ICAP RESPMOD head; `encapsulated` names the parts, offsets are filled in.
std::string icap_head(const std::string& extra, bool with_request, const std::string& response_head,
                      const char* body_entity = "res-body")
{
    // Each offset is the total size of the parts before it. With the 61-byte request head and the
    // bare 44-byte response head the line reads req-hdr=0, res-hdr=61, res-body=105. Without the
    // request it reads res-hdr=0, res-body=44. An empty response_head drops the res-hdr entry,
    // which the error tests use.
    std::string enc;
    std::size_t offset = 0;
    if (with_request) {
        enc += "req-hdr=0, ";
        offset += req_head.size();
    }
    if (!response_head.empty()) {
        enc += "res-hdr=" + std::to_string(offset) + ", ";
        offset += response_head.size();
    }
    enc += std::string(body_entity) + "=" + std::to_string(offset);
    return "RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" + extra +
           "Encapsulated: " + enc + "\r\n\r\n" + (with_request ? req_head : "") + response_head;
}

std::string body_of(std::size_t n)
{
    std::string s(n, '\0');
    // Neighbouring bytes differ by 7 letters, and by 8 at each multiple of 97: byte 96 is w and
    // byte 97 is e. The pattern repeats only after 26 * 97 = 2522 bytes, so a lost, doubled or
    // swapped piece of 8192 bytes shows up in a comparison.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
    return s;
}

// The answer for a body that the server held completely: it goes out in pieces of 8192 bytes,
// however the client had chunked it. `extra` is for the Connection line, which must stand between
// ISTAG and Encapsulated.
std::string pumped(const std::string& head, const std::string& body, const std::string& extra = "")
{
    return ok_lines + extra + "Encapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) +
           "\r\n\r\n" + head + chunked(body, 8192);
}

// Records which steps reached the engine, and answers from a small script.
struct engine_script {
    // The engine is called from the server's side while the test reads the steps from its own
    // thread, so both go through this lock.
    std::mutex m;
    // Never cleared, so the list covers every transaction since the script was made, over all
    // connections.
    std::vector<step> steps;
    std::function<br::response_result(step, std::shared_ptr<http::response>)> decide;

    std::shared_ptr<test_processors> selector()
    {
        auto p = std::make_shared<test_processor>();
        // The callback keeps a plain pointer to the script, so the script must outlive the last
        // call from the server. Tests that make one script per loop turn therefore call TearDown
        // before the turn ends.
        p->on_response = [this](step s, std::shared_ptr<http::request>, std::shared_ptr<http::response> r,
                                br::object_info&) {
            {
                std::lock_guard<std::mutex> lock(m);
                steps.push_back(s);
            }
            // Runs after the lock is released, so a slow or complex script does not hold up
            // seen(). Without a script every step is answered with unchanged.
            if (decide)
                return decide(s, std::move(r));
            return br::response_result{br::response_verdict::unchanged, nullptr};
        };
        return std::make_shared<test_processors>(p);
    }
    std::vector<step> seen()
    {
        std::lock_guard<std::mutex> lock(m);
        return steps;
    }
};

br::response_result verdict(br::response_verdict v, std::shared_ptr<http::response> r = nullptr)
{
    return {v, std::move(r)};
}

// Compares long byte strings without printing them whole: the first
// difference and a little context is enough to find the fault.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // If one string is the start of the other, this stops at the end of the shorter one, and the
    // sizes in the message tell the rest.
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    auto excerpt = [i](const std::string& s) {
        std::string out;
        // Shows up to 40 bytes on each side of the difference. The check for i below 40 keeps the
        // unsigned start from wrapping.
        for (std::size_t k = i < 40 ? 0 : i - 40; k < s.size() && k < i + 40; ++k) {
            const char c = s[k];
            if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c >= 32 && c < 127)
                out += c;
            else
                out += '.';
        }
        return out;
    };
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at " << i
           << "\n  actual:   " << excerpt(actual) << "\n  expected: " << excerpt(expected);
}
// A macro, so that a failure is reported at the line of the test, and so that the caller can
// append more text with <<, as the loops below do with their index.
#define EXPECT_BYTES(actual, expected) EXPECT_TRUE(same_bytes((actual), (expected)))

class respmod_states_test : public icap_test::icap_server_fixture {
protected:
    // The default limit of 1 MiB is far above every body used here, so the limit matters only in
    // the tests that pass 10000.
    void start_with(engine_script& script, std::uint64_t max_full_scan = 1048576)
    {
        icap::icap_config cfg;
        cfg.server_text = server_text;
        cfg.max_full_scan = max_full_scan;
        start(script.selector(), cfg);
    }

    boost::asio::ip::tcp::socket open()
    {
        auto s = connect();
        timeval tv{5, 0}; // a missing answer must fail the test, not hang it
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }

    // Plain recv, so that the receive timeout above bounds every wait.
    static std::string receive(boost::asio::ip::tcp::socket& s, std::size_t limit)
    {
        std::string out;
        char buf[16384];
        while (out.size() < limit) {
            // Asks for no more than is still wanted. Bytes past the limit stay in the socket for
            // the next call, so a test can take one answer at a time from an open connection.
            const auto n = ::recv(s.native_handle(), buf, std::min(sizeof buf, limit - out.size()), 0);
            // A close, an error and the timeout all end the loop, and the caller gets what has
            // arrived so far. A missing answer then appears as a size difference in the
            // comparison.
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    static std::string read_n(boost::asio::ip::tcp::socket& s, std::size_t n) { return receive(s, n); }
    static std::string read_all(boost::asio::ip::tcp::socket& s) { return receive(s, std::string::npos); }

    // Meant for requests after which the server closes: those with Connection: close, those
    // answered with a protocol error and those that are blocked. With others the read would run
    // into the timeout.
    std::string close_after(const std::string& request)
    {
        auto s = open();
        send(s, request);
        return read_all(s);
    }
};

// The error answer has header lines of its own: Service in place of Server, and ISTAG before it.
// The text follows the blank line directly, without chunk framing.
std::string protocol_error(const std::string& text)
{
    return "ICAP/1.0 400 Protocol Error\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nService: Vorquell Halvetra "
           "7.1.0.3141\r\n"
           "Connection: close\r\nEncapsulated: resp-body=0\r\n\r\nICAP Protocol error: " +
           text + "\r\n";
}

} // namespace

TEST_F(respmod_states_test, null_body_answers_204_only_when_allowed)
{
    engine_script script;
    start_with(script);
    struct row {
        std::string extra;
        std::string expected;
    };
    const std::string head = res_head("Content-Length: 0\r\n");
    // Only the plain value 204 counts. With 204, trailers the server answers 200 and returns the
    // head, just as without any Allow. That head is 63 bytes, the bare 44 plus 19 for
    // Content-Length: 0 and its CRLF.
    const std::vector<row> rows = {
        {"Allow: 204\r\nConnection: close\r\n", answer_204},
        {"Connection: close\r\n", ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, null-body=" +
                                      std::to_string(head.size()) + "\r\n\r\n" + head},
        {"Allow: 204, trailers\r\nConnection: close\r\n",
         ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, null-body=" + std::to_string(head.size()) +
             "\r\n\r\n" + head},
    };
    for (const auto& r : rows)
        EXPECT_BYTES(close_after(icap_head(r.extra, true, head, "null-body")), r.expected);
    // A message without a body still has its headers scanned, once for each of the three requests.
    EXPECT_EQ(script.seen(), std::vector<step>(3, step::headers));
}

TEST_F(respmod_states_test, encapsulated_errors)
{
    engine_script script;
    start_with(script);
    EXPECT_BYTES(close_after(icap_head("", true, "", "null-body")),
                 protocol_error(
                     "connection_state_respmod::handle_wait_for_response_headers - neither response headers "
                     "not response body found in RESPMOD icap message"));
    EXPECT_BYTES(
        close_after(icap_head("", true, "", "res-body") + chunked("abc")),
        protocol_error(
            "connection_state_respmod::handle_wait_for_response_headers - unexpected RESPMOD without "
            "encapsulated response headers"));
    // The null-body offset is counted before the closing blank line, which is sent together with
    // the surplus text. Nothing may follow a null-body, so the transaction ends in an error.
    EXPECT_BYTES(
        close_after(icap_head("", true, "HTTP/1.1 200 OK\r\n", "null-body") + "\r\nextra"),
        protocol_error(
            "connection_state_respmod::scan_response_headers - additional data found after null-body"));
    // Of the three requests just one got as far as the engine. A message without response headers
    // is refused with nothing to scan.
    EXPECT_TRUE(script.seen().size() == 1);
}

TEST_F(respmod_states_test, header_scan_block_sends_the_block_page_and_closes)
{
    engine_script script;
    auto page = icap_test::block_page("denied");
    script.decide = [&](step, std::shared_ptr<http::response>) {
        return verdict(br::response_verdict::block, page);
    };
    start_with(script);
    // The page's head is taken from the page itself, so the test does not depend on which headers
    // block_page sets.
    std::string page_head;
    page->serialize_http_header(page_head);
    // No Connection: close from Squid: the block answer closes anyway.
    EXPECT_BYTES(close_after(icap_head("Preview: 4096\r\n", true, res_head())),
                 ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" +
                     std::to_string(page_head.size()) + "\r\n\r\n" + page_head + "6\r\ndenied\r\n0\r\n\r\n");
}

TEST_F(respmod_states_test, preview_paths)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    const std::string body = body_of(200);
    // The whole body in the preview: full scan, the body echoed, never 204.
    EXPECT_BYTES(close_after(icap_head("Allow: 204\r\nPreview: 4096\r\nConnection: close\r\n", true, head) +
                             chunk(body) + "0; ieof\r\n\r\n"),
                 pumped(head, body, "Connection: close\r\n"));
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::full_body}));
    // A preview that passes is answered 204 even without Allow: 204.
    EXPECT_BYTES(close_after(icap_head("Preview: 4096\r\nConnection: close\r\n", true, head) + chunk(body) +
                             "0\r\n\r\n"),
                 answer_204);
}

TEST_F(respmod_states_test, preview_errors)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    // 100 bytes arrive where the header promised at most 50.
    EXPECT_BYTES(
        close_after(icap_head("Preview: 50\r\n", true, head) + chunk(body_of(100)) + "0\r\n\r\n"),
        protocol_error("connection_state_respmod::handle_recieving_preview_body - received more preview data "
                       "than specified in the Preview ICAP header"));
    // After the preview the client has to wait for the server's answer, so both a stray byte and a
    // well-formed chunk in the same send are errors.
    for (const std::string& after : {std::string("x"), chunk("more")}) {
        EXPECT_BYTES(
            close_after(icap_head("Preview: 4096\r\n", true, head) + chunk("abc") + "0\r\n\r\n" + after),
            protocol_error(
                "connection_state_respmod::handle_recieving_preview_body - additional data found after "
                "Preview of HTTP request body"));
    }
}

TEST_F(respmod_states_test, preview_then_continue_collects_the_body_and_pumps_it_in_8192_byte_pieces)
{
    engine_script script;
    script.decide = [](step s, std::shared_ptr<http::response>) {
        return verdict(s == step::partial_body ? br::response_verdict::need_full_body
                                               : br::response_verdict::unchanged);
    };
    start_with(script);
    const std::string head = res_head();
    const std::string body = body_of(20000);
    auto s = open();
    send(s, icap_head("Allow: 204\r\nPreview: 4096\r\nConnection: close\r\n", true, head) +
                chunk(body.substr(0, 4096)) + "0\r\n\r\n");
    // Reads exactly the interim answer before sending more. Sending the rest earlier would be the
    // error that preview_errors checks.
    EXPECT_BYTES(read_n(s, answer_100.size()), answer_100);
    // The remaining 15904 bytes go out as five chunks of 3000 and one of 904. None of these sizes
    // may show in the answer.
    send(s, chunked(body.substr(4096), 3000));
    const std::string answer = read_all(s);
    // Allow: 204 was sent, yet once the whole body has been collected the unchanged body is
    // returned in full.
    EXPECT_BYTES(answer, pumped(head, body, "Connection: close\r\n"));
    // 8192, 8192 and 3616 bytes, then the last chunk.
    EXPECT_NE(answer.find("\r\n2000\r\n"), std::string::npos);
    // 20000 - 2 * 8192 = 3616, which is e20 in hex.
    EXPECT_NE(answer.find("\r\ne20\r\n" + body.substr(16384) + "\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::partial_body, step::full_body}));
}

TEST_F(respmod_states_test, without_preview_small_body_is_scanned_whole)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    const std::string body = body_of(1000);
    // The body ends below 4096 bytes, so no partial scan takes place. As with a complete preview,
    // the answer is the full message and not a 204, although it was allowed.
    EXPECT_BYTES(
        close_after(icap_head("Allow: 204\r\nConnection: close\r\n", true, head) + chunked(body, 300)),
        pumped(head, body, "Connection: close\r\n"));
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::full_body}));
}

TEST_F(respmod_states_test, without_preview_first_bytes_pass_then_direct_pump_relays_the_rest)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    const std::string body = body_of(30000);
    auto s = open();
    // 4095 bytes are one short of the amount that starts the partial scan, so the server has to
    // wait for more.
    send(s, icap_head("Connection: close\r\n", true, head) + chunk(body.substr(0, 4095)));
    send(s, chunk(body.substr(4095, 5000))); // 9095 bytes held: the first scan runs
    // All 9095 held bytes leave at once, as 8192 and 903. There is no last chunk yet, because the
    // body is still open.
    const std::string first =
        ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) +
        "\r\n\r\n" + head + chunk(body.substr(0, 8192)) + chunk(body.substr(8192, 903));
    EXPECT_BYTES(read_n(s, first.size()), first);
    // The rest leaves one chunk per batch, whatever sizes Squid used.
    send(s, chunk(body.substr(9095, 1000)) + chunk(body.substr(10095, 905)));
    // The two chunks are sent together and come back as one: 1000 + 905 = 1905, which is 771 in
    // hex.
    const std::string joined = "771\r\n" + body.substr(9095, 1905) + "\r\n";
    EXPECT_BYTES(read_n(s, joined.size()), joined);
    send(s, chunk(body.substr(11000)) + "0\r\n\r\n");
    // The last 19000 bytes come back as one chunk, since relayed data is not cut at 8192 as held
    // data is.
    EXPECT_BYTES(read_all(s), chunk(body.substr(11000)) + "0\r\n\r\n");
    // After a passed partial scan the rest is relayed unseen, so there is no full_body step.
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::partial_body}));
}

TEST_F(respmod_states_test, without_preview_errors)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    // ieof has a meaning only at the end of a preview. Here no Preview header was sent, so it is
    // refused.
    EXPECT_BYTES(close_after(icap_head("", true, head) + chunk("abc") + "0; ieof\r\n\r\n"),
                 protocol_error(
                     "connection_state_respmod::handle_first4096bytes_body - received ;ieof indicator for a "
                     "ICAP message without Preview"));
    // The next request may not follow in the same send either way: anything after the last chunk
    // counts as an error, whether it looks like a chunk or not.
    for (const std::string& after : {std::string("zz"), chunk("late")})
        EXPECT_BYTES(close_after(icap_head("", true, head) + chunk("abc") + "0\r\n\r\n" + after),
                     protocol_error("additional data found after end of NOT PREVIEWED body"));
}

TEST_F(respmod_states_test, body_reaching_the_limit_passes_unscanned_and_is_relayed)
{
    engine_script script;
    script.decide = [](step s, std::shared_ptr<http::response>) {
        return verdict(s == step::partial_body ? br::response_verdict::need_full_body
                                               : br::response_verdict::unchanged);
    };
    // With a limit of 10000 the preview's 4096 bytes still fit, and the next 6000 go beyond it.
    start_with(script, 10000);
    const std::string head = res_head();
    const std::string body = body_of(25000);
    auto s = open();
    send(s, icap_head("Preview: 4096\r\nConnection: close\r\n", true, head) + chunk(body.substr(0, 4096)) +
                "0\r\n\r\n");
    EXPECT_BYTES(read_n(s, answer_100.size()), answer_100);
    send(s, chunk(body.substr(4096, 6000))); // 10096 bytes held: limit reached while open
    // The held 10096 bytes leave as 8192 and 1904 while the client is still sending.
    const std::string first =
        ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) +
        "\r\n\r\n" + head + chunk(body.substr(0, 8192)) + chunk(body.substr(8192, 1904));
    EXPECT_BYTES(read_n(s, first.size()), first);
    send(s, chunk(body.substr(10096)) + "0\r\n\r\n");
    EXPECT_BYTES(read_all(s), chunk(body.substr(10096)) + "0\r\n\r\n");
    // The engine had asked for the full body, but the full_body step never comes, because the
    // server stops collecting at the limit.
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::partial_body}));
}

TEST_F(respmod_states_test, last_chunk_in_the_read_that_passes_the_limit_goes_to_the_full_scan)
{
    engine_script script;
    script.decide = [](step s, std::shared_ptr<http::response>) {
        return verdict(s == step::partial_body ? br::response_verdict::need_full_body
                                               : br::response_verdict::unchanged);
    };
    start_with(script, 10000);
    const std::string head = res_head();
    const std::string body = body_of(12000);
    auto s = open();
    send(s, icap_head("Preview: 4096\r\nConnection: close\r\n", true, head) + chunk(body.substr(0, 4096)) +
                "0\r\n\r\n");
    EXPECT_BYTES(read_n(s, answer_100.size()), answer_100);
    // These 7904 bytes make 12000, above the limit, but the last chunk comes with them. The body
    // is then complete, so it is scanned in full and returned in pieces, as if there were no
    // limit.
    send(s, chunk(body.substr(4096)) + "0\r\n\r\n");
    EXPECT_BYTES(read_all(s), pumped(head, body, "Connection: close\r\n"));
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::partial_body, step::full_body}));
}

TEST_F(respmod_states_test, blocks_after_body_bytes_send_the_block_answer)
{
    for (step blocking : {step::partial_body, step::full_body}) {
        engine_script script;
        auto page = icap_test::block_page("no");
        script.decide = [&](step s, std::shared_ptr<http::response>) {
            if (s == blocking)
                return verdict(br::response_verdict::block, page);
            // Lets the full_body turn get past a partial scan if one takes place.
            return verdict(s == step::partial_body ? br::response_verdict::need_full_body
                                                   : br::response_verdict::unchanged);
        };
        start_with(script);
        std::string page_head;
        page->serialize_http_header(page_head);
        // The partial scan sees the first 5000 bytes of a body still open; the
        // full scan a whole one.
        const std::string body =
            blocking == step::partial_body ? chunk(body_of(5000)) : chunked(body_of(5000));
        // Nothing of the original response may have left before the verdict, so the answer holds
        // the page alone. Connection: close is in it although the request did not ask for it.
        EXPECT_BYTES(close_after(icap_head("", true, res_head()) + body),
                     ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" +
                         std::to_string(page_head.size()) + "\r\n\r\n" + page_head + "2\r\nno\r\n0\r\n\r\n");
        // Stops the server while `script` and `page` still exist, since the engine callback refers
        // to both.
        TearDown();
    }
}

TEST_F(respmod_states_test, rewritten_brotli_body_is_encoded_again_with_its_new_length)
{
    const std::string original = "<html><body>hello world</body></html>";
    // The library's upper bound for the compressed size. BrotliEncoderCompress takes the room
    // available in encoded_size and leaves the real length there, to which the buffer is then cut.
    std::string encoded(BrotliEncoderMaxCompressedSize(original.size()), '\0');
    std::size_t encoded_size = encoded.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, original.size(),
                                      reinterpret_cast<const std::uint8_t*>(original.data()), &encoded_size,
                                      reinterpret_cast<std::uint8_t*>(encoded.data())));
    encoded.resize(encoded_size);

    engine_script script;
    std::string seen_by_engine;
    script.decide = [&](step s, std::shared_ptr<http::response> r) {
        if (s != step::full_body)
            return verdict(br::response_verdict::unchanged);
        seen_by_engine = *r->body;
        // The rewrite is made in the response that was handed in. The verdict carries no response
        // of its own.
        r->body = std::make_shared<std::string>("<html><body>HELLO, rewritten</body></html>");
        return verdict(br::response_verdict::rewritten);
    };
    start_with(script);
    const std::string head =
        res_head("Content-Encoding: br\r\nContent-Length: " + std::to_string(encoded.size()) + "\r\n");
    const std::string answer = close_after(icap_head("Connection: close\r\n", true, head) + chunked(encoded));
    EXPECT_EQ(seen_by_engine, original);

    // The first blank line ends the ICAP head and the second ends the HTTP head. After that comes
    // the chunk size in hex, then the payload. Reading a single chunk is enough, because the new
    // body is far below 8192 bytes.
    const auto head_start = answer.find("\r\n\r\n") + 4;
    const auto body_start = answer.find("\r\n\r\n", head_start) + 4;
    const std::string out_head = answer.substr(head_start, body_start - head_start);
    const auto size_end = answer.find("\r\n", body_start);
    const std::size_t size = std::stoul(answer.substr(body_start, size_end - body_start), nullptr, 16);
    const std::string out_body = answer.substr(size_end + 2, size);
    // The coding must stay announced, and Content-Length must give the compressed size that was
    // sent, not the 42 bytes of plain text.
    EXPECT_NE(out_head.find("Content-Encoding: br\r\n"), std::string::npos);
    EXPECT_NE(out_head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
        << out_head;
    std::string decoded(1000, '\0');
    std::size_t decoded_size = decoded.size();
    // The body is decoded instead of compared with a fixed encoding, because the compressed bytes
    // depend on the encoder's settings. The 1000-byte buffer is ample for 42 bytes, and success is
    // reported only if the whole output fits.
    ASSERT_EQ(BrotliDecoderDecompress(out_body.size(), reinterpret_cast<const std::uint8_t*>(out_body.data()),
                                      &decoded_size, reinterpret_cast<std::uint8_t*>(decoded.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    decoded.resize(decoded_size);
    EXPECT_EQ(decoded, "<html><body>HELLO, rewritten</body></html>");
}

TEST_F(respmod_states_test, encoded_body_left_unchanged_goes_out_as_received)
{
    // Not decodable as brotli, and an upper-case coding name is not decoded at all.
    for (const std::string coding : {"br", "BR", "gzip, br"}) {
        engine_script script;
        std::string seen_by_engine;
        script.decide = [&](step s, std::shared_ptr<http::response> r) {
            if (s == step::full_body)
                seen_by_engine = *r->body;
            return verdict(br::response_verdict::unchanged);
        };
        start_with(script);
        const std::string head = res_head("Content-Encoding: " + coding + "\r\n");
        // The space after \x02 ends the hex escape.
        const std::string body = "\x01\x02 not really encoded";
        EXPECT_BYTES(close_after(icap_head("Connection: close\r\n", true, head) + chunked(body)),
                     pumped(head, body, "Connection: close\r\n"));
        // Whatever the coding name, the engine gets these bytes as they came. For br this means
        // that a body that fails to decode is still scanned and does not end in an error.
        EXPECT_EQ(seen_by_engine, body);
        TearDown();
    }
}

TEST_F(respmod_states_test, rewrite_sets_content_length_and_an_empty_body_goes_out_as_null_body)
{
    engine_script script;
    script.decide = [&](step s, std::shared_ptr<http::response> r) {
        if (s != step::full_body)
            return verdict(br::response_verdict::unchanged);
        // An empty string, not a null pointer. The server has to turn it into null-body with no
        // chunks.
        r->body = std::make_shared<std::string>();
        return verdict(br::response_verdict::rewritten);
    };
    start_with(script);
    // This message has no request head, so the engine is called for a response alone, and res-hdr
    // starts at offset 0.
    const std::string answer = close_after(
        icap_head("Connection: close\r\n", false, res_head("Content-Length: 5\r\n")) + chunked("hello"));
    // The old length 5 must be replaced by 0. The new head has 63 bytes, and that is the null-body
    // offset.
    const std::string head = res_head("Content-Length: 0\r\n");
    EXPECT_BYTES(answer, ok_lines + "Connection: close\r\nEncapsulated: res-hdr=0, null-body=" +
                             std::to_string(head.size()) + "\r\n\r\n" + head);
}

TEST_F(respmod_states_test, keep_alive_serves_the_next_transaction_on_the_same_connection)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    auto s = open();
    for (int i = 0; i < 3; ++i) {
        const std::string body = body_of(100 + i);
        // Only the second message carries a request head, and each body is one byte longer than
        // the last. Anything left over from an earlier transaction would change the offsets or the
        // sizes.
        send(s, icap_head("", i == 1, head) + chunked(body));
        const std::string expected = pumped(head, body);
        EXPECT_BYTES(read_n(s, expected.size()), expected) << i;
    }
    // The last request asks for close, so read_all ends by itself and would also show any surplus
    // bytes from the three answers before.
    send(s, icap_head("Allow: 204\r\nConnection: close\r\n", true, head, "null-body"));
    EXPECT_BYTES(read_all(s), answer_204);
}

TEST_F(respmod_states_test, a_transaction_sent_byte_by_byte_gets_the_same_answer)
{
    engine_script script;
    start_with(script);
    const std::string head = res_head();
    const std::string body = body_of(300);
    // Every head, chunk-size line and payload is cut at every byte on the way.
    const std::string requests[] = {
        icap_head("Preview: 4096\r\n", true, head) + chunk(body.substr(0, 100)) + chunk(body.substr(100)) +
            "0; ieof\r\n\r\n",
        icap_head("Allow: 204\r\n", true, head, "null-body"),
    };
    const std::string answers[] = {pumped(head, body), answer_204};
    auto s = open();
    // Turns off Nagle's algorithm, so that small sends are not held back and merged into larger
    // segments.
    int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < 2; ++i) {
        for (char c : requests[i])
            send(s, std::string(1, c));
        // The answer is read in full before the next request starts. Neither request asks for
        // close, so both use the same connection.
        EXPECT_BYTES(read_n(s, answers[i].size()), answers[i]) << i;
    }
    // Cutting the input adds no scans: a step runs once its data is complete, not once per read.
    EXPECT_EQ(script.seen(), (std::vector<step>{step::headers, step::full_body, step::headers}));
}
