// REQMOD, OPTIONS and error paths through a real server on loopback.
#include "icap_fixture.h"
#include "kernel_daemon/zrlog.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using icap_test::icap_server_fixture;

// Answers are compared byte for byte, so these pieces fix the spelling and the order of the
// headers too.
const std::string server_line = "Server: Halvetra/7.1.0.3141/amd64\r\n";
const std::string istag = "ISTAG: \"K4TQ8ZR2-61M5-0\"\r\n";
// Constants of one file are initialized from top to bottom, so server_line and istag must stay
// above the strings built from them.
const std::string answer_204 =
    "ICAP/1.0 204 No Content\r\n" + server_line + istag + "Encapsulated: null-body=0\r\n\r\n";
// Stops short of the blank line: the tests append an optional "Connection: close" and then the
// Encapsulated header, in that order.
const std::string ok_head = "ICAP/1.0 200 OK\r\n" + server_line + istag;
const std::string continue_100 = "ICAP/1.0 100 Continue\r\n" + server_line + istag + "\r\n";

// The length of a head is its body offset in Encapsulated: 55 bytes for get_head, 58 for
// post_head.
const std::string get_head = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
const std::string post_head = "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\n\r\n";

// `extra` must be whole header lines, each with its "\r\n". `body` only picks the entity name:
// reqmod("", post_head, true) announces "req-body=58", and the caller has to append the chunks or
// the preview itself.
std::string reqmod(const std::string& extra, const std::string& http_head, bool body)
{
    return "REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" + extra +
           "Encapsulated: req-hdr=0, " + (body ? "req-body=" : "null-body=") +
           std::to_string(http_head.size()) + "\r\n\r\n" + http_head;
}

// The size line is in hex: 5000 bytes are announced as 1388. The closing "0\r\n\r\n" is not added,
// so a test can hold it back and send it later.
std::string chunk(const std::string& data, const std::string& ext = "")
{
    return icap::to_hex(data.size()) + ext + "\r\n" + data + "\r\n";
}

// Comes without a callback. Tests that need a verdict set on_request before start(); the ones that
// leave it unset expect requests to pass.
std::shared_ptr<icap_test::test_processor> processor()
{
    return std::make_shared<icap_test::test_processor>();
}

class reqmod_server : public icap_server_fixture {};

TEST_F(reqmod_server, without_policies_everything_passes)
{
    start(std::make_shared<icap_test::test_processors>());
    // Both requests share the connection. The first answer is read by its exact length because the
    // stream stays open; the second request asks for the close, so read_all() can run to the end.
    // Without "Allow: 204" the server may not answer 204 and has to send the request back.
    auto s = connect();
    send(s, reqmod("Allow: 204\r\n", get_head, false));
    EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
    send(s, reqmod("Connection: close\r\n", get_head, false));
    EXPECT_EQ(read_all(s), ok_head + "Connection: close\r\nEncapsulated: req-hdr=0, null-body=" +
                               std::to_string(get_head.size()) + "\r\n\r\n" + get_head);
}

// A request that arrives whole but fills several reads, on a connection
// whose last answer was just sent: each read must go on with the bytes left.
TEST_F(reqmod_server, a_request_longer_than_a_read_is_read_whole)
{
    start(std::make_shared<icap_test::test_processors>());
    const std::string long_head =
        "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nX-Pad: " + std::string(30000, 'p') +
        "\r\n\r\n";
    auto s = connect();
    // The long request is the middle one. The short one before it leaves the connection in its
    // kept-alive state, and the short one after it would fail if bytes of the long head were left
    // over.
    for (int i = 0; i < 3; ++i) {
        send(s, reqmod("Allow: 204\r\n", i == 1 ? long_head : get_head, false));
        EXPECT_EQ(read_n(s, answer_204.size()), answer_204) << "request " << i;
    }
}

TEST_F(reqmod_server, options_answer_then_drain)
{
    start(std::make_shared<icap_test::test_processors>());
    auto s = connect();
    // The header block is cut after the request line, so the server has to keep the first part and
    // wait for the blank line before it answers.
    send(s, "OPTIONS icap://127.0.0.1/reqmod ICAP/1.0\r\n");
    send(s, "Host: 127.0.0.1\r\n\r\n");
    auto answer = read_all(s); // the sending side is shut down after the answer
    // The expected text comes from the server's own generator, so this checks that the answer
    // arrives unaltered and the stream ends after it, not what the answer says.
    EXPECT_EQ(answer, icap::generate_options_reply("icap://127.0.0.1/reqmod"));
}

TEST_F(reqmod_server, header_scan_answers)
{
    auto p = processor();
    // The callback checks the user on each call, so every request in this test must carry the
    // `ident` headers. It changes the request in place, and the adapted verdict makes the server
    // send that changed head.
    p->on_request = [](br::processing_step step, std::shared_ptr<http::request> r, br::object_info& info) {
        EXPECT_EQ(step, br::processing_step::headers);
        EXPECT_EQ(info.user_name, "alice");
        EXPECT_EQ(info.user_ip, "10.1.2.3");
        if (r->uri.find("block") != std::string::npos)
            return br::request_result{br::request_verdict::block, icap_test::block_page("blocked")};
        if (r->uri.find("adapt") != std::string::npos) {
            r->headers.set_header("X-Adapted", "yes");
            return br::request_result{br::request_verdict::adapted, nullptr};
        }
        return br::request_result{br::request_verdict::allow, nullptr};
    };
    start(std::make_shared<icap_test::test_processors>(p));
    const std::string ident = "X-Client-IP: 10.1.2.3\r\nX-Client-Username: alice\r\n";

    auto adapted_head = std::string("GET http://example.com/adapt HTTP/1.1\r\nHost: example.com\r\n\r\n");
    auto s = connect();
    send(s, reqmod("Allow: 204\r\n" + ident, adapted_head, false));
    // The new header lands behind the existing ones. The head grows from 60 to 76 bytes, and
    // null-body must give the new length, not the one the client sent. "Allow: 204" does not
    // matter here, since a 204 would lose the change.
    const std::string adapted_out =
        "GET http://example.com/adapt HTTP/1.1\r\nHost: example.com\r\nX-Adapted: yes\r\n\r\n";
    const std::string expected_adapted =
        ok_head + "Encapsulated: req-hdr=0, null-body=" + std::to_string(adapted_out.size()) + "\r\n\r\n" +
        adapted_out;
    EXPECT_EQ(read_n(s, expected_adapted.size()), expected_adapted);

    // Same connection: a block closes it.
    send(s, reqmod(ident, "GET http://example.com/block HTTP/1.1\r\nHost: example.com\r\n\r\n", false));
    // The 403 is the inner HTTP response; the ICAP status around it stays 200. Its head is 70
    // bytes, hence "res-body=70", and the page follows as one chunk of 7 bytes. The request did
    // not ask for a close, yet the answer announces one.
    const std::string resp = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n";
    EXPECT_EQ(read_all(s), ok_head + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" +
                               std::to_string(resp.size()) + "\r\n\r\n" + resp + "7\r\nblocked\r\n0\r\n\r\n");
}

// In a preview the closing chunk decides what follows. "0; ieof" means the body is complete; a
// plain "0" ends only the preview, and the client then holds the rest until it sees 100 Continue.
// Each block below opens its own connection, so none depends on the state another left behind.
TEST_F(reqmod_server, preview_paths)
{
    auto p = processor();
    p->on_request = [](br::processing_step, std::shared_ptr<http::request> r, br::object_info&) {
        if (r->uri.find("adapt") != std::string::npos) {
            r->headers.set_header("X-Adapted", "yes");
            return br::request_result{br::request_verdict::adapted, nullptr};
        }
        return br::request_result{br::request_verdict::allow, nullptr};
    };
    start(std::make_shared<icap_test::test_processors>(p));
    { // whole body in the preview ("ieof"), 204 allowed
        auto s = connect();
        send(s, reqmod("Allow: 204\r\nPreview: 5\r\n", post_head, true) + chunk("hello") + "0; ieof\r\n\r\n");
        EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
    }
    { // whole body in the preview, no 204: the full request comes back
        auto s = connect();
        // The ieof mark belongs to the preview only: the answer closes the body with a plain "0".
        send(s, reqmod("Preview: 5\r\nConnection: close\r\n", post_head, true) + chunk("hello") +
                    "0; ieof\r\n\r\n");
        EXPECT_EQ(read_all(s), ok_head + "Connection: close\r\nEncapsulated: req-hdr=0, req-body=" +
                                   std::to_string(post_head.size()) + "\r\n\r\n" + post_head +
                                   "5\r\nhello\r\n0\r\n\r\n");
    }
    { // preview does not end the body, 204 allowed: 204 right after the preview
        auto s = connect();
        // The rest of the body is never sent. The 204 must come without a 100 Continue, because
        // the client still has the whole request and needs nothing back.
        send(s, reqmod("Allow: 204\r\nPreview: 5\r\n", post_head, true) + chunk("hello") + "0\r\n\r\n");
        EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
    }
    { // adapted: 100 Continue, the new head with the preview, then the pump relays the rest
        const std::string head = "POST http://example.com/adapt HTTP/1.1\r\nHost: example.com\r\n\r\n";
        const std::string out =
            "POST http://example.com/adapt HTTP/1.1\r\nHost: example.com\r\nX-Adapted: yes\r\n\r\n";
        auto s = connect();
        send(s, reqmod("Allow: 204\r\nPreview: 5\r\nConnection: close\r\n", head, true) + chunk("hello") +
                    "0\r\n\r\n");
        // The change rules out a 204, so the server must ask for the rest. The adapted head is 77
        // bytes against 61 in the request, and the preview bytes go out again as the first chunk.
        const std::string expected_first =
            continue_100 + ok_head +
            "Connection: close\r\nEncapsulated: req-hdr=0, req-body=" + std::to_string(out.size()) +
            "\r\n\r\n" + out + "5\r\nhello\r\n";
        EXPECT_EQ(read_n(s, expected_first.size()), expected_first);
        // Both chunks go in one send so that the server can take them together: 6 and 1 bytes come
        // back as one chunk of 7. Chunk borders are not kept by the relay.
        send(s, chunk(" world") + chunk("!"));
        // 12 bytes are 3 for the size line, 7 of data and 2 for the line end.
        EXPECT_EQ(read_n(s, 12), "7\r\n world!\r\n");
        // Held back until the data has been read, so the relay has to pass data on before it knows
        // where the body ends.
        send(s, "0\r\n\r\n");
        EXPECT_EQ(read_all(s), "0\r\n\r\n");
    }
    { // adapted with an empty preview: the body still follows, so req-body is announced
        const std::string head = "POST http://example.com/adapt HTTP/1.1\r\nHost: example.com\r\n\r\n";
        const std::string out =
            "POST http://example.com/adapt HTTP/1.1\r\nHost: example.com\r\nX-Adapted: yes\r\n\r\n";
        auto s = connect();
        send(s, reqmod("Preview: 0\r\nConnection: close\r\n", head, true) + "0\r\n\r\n");
        // No chunk follows the head yet, as the preview held no bytes. A null-body here would cut
        // off the "abc" sent below.
        const std::string expected_first =
            continue_100 + ok_head +
            "Connection: close\r\nEncapsulated: req-hdr=0, req-body=" + std::to_string(out.size()) +
            "\r\n\r\n" + out;
        EXPECT_EQ(read_n(s, expected_first.size()), expected_first);
        send(s, chunk("abc") + "0\r\n\r\n");
        EXPECT_EQ(read_all(s), "3\r\nabc\r\n0\r\n\r\n");
    }
}

// Without a preview the server gathers up to 4096 body bytes before it answers. The blocks cover a
// body above that limit, one exactly on it and an empty one.
TEST_F(reqmod_server, bodies_without_preview)
{
    start(std::make_shared<icap_test::test_processors>(processor()));
    { // 5000 bytes before the last chunk: those bytes as one chunk, then the pump
        const std::string body(5000, 'b');
        auto s = connect();
        // 3000 bytes are still below the limit, so no answer is due; the second chunk brings the
        // total to 5000 and crosses it. The body's end is not known then, so the request is sent
        // back in spite of "Allow: 204".
        send(s, reqmod("Allow: 204\r\nConnection: close\r\n", post_head, true) + chunk(body.substr(0, 3000)));
        send(s, chunk(body.substr(3000)));
        // The two chunks received come back joined as one of 5000 bytes.
        const std::string expected = ok_head + "Connection: close\r\nEncapsulated: req-hdr=0, req-body=" +
                                     std::to_string(post_head.size()) + "\r\n\r\n" + post_head + chunk(body);
        EXPECT_EQ(read_n(s, expected.size()), expected);
        send(s, chunk("tail") + "0\r\n\r\n");
        EXPECT_EQ(read_all(s), "4\r\ntail\r\n0\r\n\r\n");
    }
    { // exactly 4096 bytes then the last chunk: scanned whole, 204
        auto s = connect();
        // 4096 bytes must not yet start the relay. The last chunk comes in a separate send, so the
        // server has to hold the full buffer and wait; a limit one byte lower would give a 200
        // instead of the 204.
        send(s, reqmod("Allow: 204\r\n", post_head, true) + chunk(std::string(4096, 'c')));
        send(s, "0\r\n\r\n");
        EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
    }
    { // empty body without 204
        auto s = connect();
        // The request announces "req-body=58", but the body turns out empty, so the answer says
        // "null-body=58" and carries no chunks. With "Preview: 0" the same closing chunk means a
        // body may still follow.
        send(s, reqmod("Connection: close\r\n", post_head, true) + "0\r\n\r\n");
        EXPECT_EQ(read_all(s), ok_head + "Connection: close\r\nEncapsulated: req-hdr=0, null-body=" +
                                   std::to_string(post_head.size()) + "\r\n\r\n" + post_head);
    }
}

TEST_F(reqmod_server, errors_are_answered_and_the_server_keeps_serving)
{
    start(std::make_shared<icap_test::test_processors>(processor()));
    struct row {
        std::string request;
        std::string status;
        std::string text;
    };
    // The rows run from a bad request line over the headers to the body. The method is
    // case-sensitive, so "reqmod" is unknown. Two rows never complete what they start: 100 digits
    // without a line end, and 600 KiB of header without a blank line. Both must be refused by a
    // size limit, or the server would collect input without end.
    const std::vector<row> rows = {
        {"reqmod icap://x/reqmod ICAP/1.0\r\n\r\n", "ICAP/1.0 400 Protocol Error",
         "ICAP Protocol error: icap_header - unknown ICAP method found\r\n"},
        {"REQMOD icap://x/reqmod ICAP/1.0\r\nEncapsulated: req-hdr = 0\r\n\r\n",
         "ICAP/1.0 400 Standard Exception",
         "ICAP Internal Server Error: encapsulated_parser - incorrect entity type found in Encapsulated "
         "field\r\n\r\n"},
        {"REQMOD icap://x/reqmod ICAP/1.0\r\nEncapsulated: req-body=0\r\n\r\n",
         "ICAP/1.0 500 Internal Server Error",
         "ICAP Internal Server Error: connection_state_reqmod::handle_wait_for_request_headers - REQMOD "
         "adaptation of "
         "ONLY request body is not implemented\r\n\r\n"},
        {reqmod("", get_head, false) + "junk", "ICAP/1.0 400 Protocol Error",
         "ICAP Protocol error: connection_state_reqmod::scan_request_headers - additional data found after "
         "null-body\r\n"},
        {reqmod("", post_head, true) + "zz\r\n", "ICAP/1.0 400 Standard Exception",
         "ICAP Internal Server Error: chunked_parser - can not parse chunk size\r\n\r\n"},
        {reqmod("", post_head, true) + std::string(100, '1'), "ICAP/1.0 400 Standard Exception",
         "ICAP Internal Server Error: chunking::parser - chunk header is too big\r\n\r\n"},
        {reqmod("Preview: 2\r\n", post_head, true) + chunk("hello") + "0\r\n\r\n",
         "ICAP/1.0 400 Protocol Error",
         "ICAP Protocol error: connection_state_reqmod::handle_recieving_preview_body - received more "
         "preview data "
         "than specified in the Preview ICAP header\r\n"},
        {reqmod("", post_head, true) + chunk("x") + "0; ieof\r\n\r\n", "ICAP/1.0 400 Protocol Error",
         "ICAP Protocol error: connection_state_reqmod::handle_first4096bytes_body - received ;ieof "
         "indicator for a "
         "ICAP message without Preview\r\n"},
        {"REQMOD icap://x/reqmod ICAP/1.0\r\n" + std::string(600 * 1024, 'h'),
         "ICAP/1.0 500 Internal Server Error",
         "ICAP Internal Server Error: connection::handle_read - limit for unparsed internal buffer "
         "exceeded\r\n\r\n"},
    };
    // Begins with the line end of the status line. The error text follows the header as raw bytes,
    // without chunk sizes, and the close marks its end. Texts of protocol errors end in one
    // "\r\n", the others in two.
    const std::string tail =
        "\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nService: Vorquell Halvetra 7.1.0.3141\r\nConnection: close\r\n"
        "Encapsulated: resp-body=0\r\n\r\n";
    for (const auto& r : rows) {
        auto s = connect();
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(r.request), ec); // may be cut short by the early answer
        // The request is cut to 80 characters in the message, or a failure of the last row would
        // print 600 KiB.
        EXPECT_EQ(read_all(s), r.status + tail + r.text) << r.request.substr(0, 80);
    }
    // A client that disconnects mid-body gets nothing, and the server goes on.
    {
        auto s = connect();
        // The chunk size is hex: 256 bytes are announced and 3 arrive before the close.
        send(s, reqmod("", post_head, true) + "100\r\nabc");
        s.close();
    }
    auto s = connect();
    send(s, reqmod("Allow: 204\r\n", get_head, false));
    EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
}

TEST_F(reqmod_server, dump_files_per_transaction)
{
    // The random part of the name keeps runs at the same time out of each other's files, which
    // matters because the files are counted below.
    auto dir = std::filesystem::temp_directory_path() / ("icap_dump_" + icap::random_uuid());
    std::filesystem::create_directories(dir);
    icap::icap_config cfg;
    cfg.dump_folder = dir.wstring();
    start(std::make_shared<icap_test::test_processors>(), cfg);
    auto s = connect();
    send(s, reqmod("Allow: 204\r\n", get_head, false));
    EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
    send(s, reqmod("Allow: 204\r\nConnection: close\r\n", get_head, false));
    // Unlike the 200 answers, the 204 does not repeat "Connection: close"; only the end of the
    // stream shows it.
    EXPECT_EQ(read_all(s), answer_204);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
        // The mask drops the bits outside read, write and execute. What remains must be 0600,
        // since a dump holds whole requests and answers.
        EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // A directory is listed in no fixed order. Sorted names fall into the order checked below only
    // if all four share one uuid; then the transaction number decides, and "received" comes before
    // "sent".
    std::sort(names.begin(), names.end());
    // Two transactions, each with one file per direction.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].size(), 36u + 11u); // <uuid>.0.received
    EXPECT_EQ(names[0].substr(36), ".0.received");
    EXPECT_EQ(names[1].substr(36), ".0.sent");
    EXPECT_EQ(names[2].substr(36), ".1.received");
    EXPECT_EQ(names[3].substr(36), ".1.sent");
    std::filesystem::remove_all(dir);
}

TEST(icap_server_construction, refuses_missing_collaborators_and_busy_ports)
{
    icap::icap_config cfg;
    cfg.address = "127.0.0.1";
    // Port 0 lets the system pick a free one, so the test cannot collide with another program.
    cfg.port = "0";
    try {
        icap::server_factory::get_icap_server(cfg, icap_server_fixture::fake_writer(), nullptr);
        // Reached only if nothing was thrown; FAIL() records the failure and returns from the
        // test.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "icap::server - invalid history or processors pointers");
    }
    // `first` has to stay alive through the next attempt, as it is what keeps the port busy.
    // local_port() gives the number the system picked.
    auto first = icap::server_factory::get_icap_server(cfg, icap_server_fixture::fake_writer(),
                                                       std::make_shared<icap_test::test_processors>());
    cfg.port = std::to_string(first->local_port());
    try {
        icap::server_factory::get_icap_server(cfg, icap_server_fixture::fake_writer(),
                                              std::make_shared<icap_test::test_processors>());
        FAIL();
    } catch (const boost::system::system_error& e) {
        // The rest of the message is the system's own wording, so only the name of the failed step
        // is looked for.
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos);
    }
    // With no worker threads run() has nothing to wait for. The port goes back to 0 because
    // `first` still holds the other one.
    cfg.threads = 0;
    cfg.port = "0";
    auto idle = icap::server_factory::get_icap_server(cfg, icap_server_fixture::fake_writer(),
                                                      std::make_shared<icap_test::test_processors>());
    idle->run(); // returns at once
}

} // namespace

namespace {

class capture_sink : public zrlog::isink {
public:
    void write(zrlog::severity_level level, const std::string& message) override
    {
        // Messages come from the server's threads while the test runs on its own, so `lines` is
        // changed and searched under the mutex.
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back({level, message});
    }
    // The level has to match exactly, while the text may be any part of the message.
    bool has(zrlog::severity_level level, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& l : lines)
            if (l.first == level && l.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::pair<zrlog::severity_level, std::string>> lines;
};

// Every answered failure is logged at error level with its kind; a peer that
// goes away is not.
TEST_F(reqmod_server, failures_are_logged_by_kind)
{
    auto sink = std::make_shared<capture_sink>();
    // The logger is shared by the whole process. The sink goes in before the server starts, and
    // clear_sinks() takes it out again so that later tests do not write to it.
    zrlog::logger::add_sink(sink);
    start(std::make_shared<icap_test::test_processors>());
    exchange_until_close("BREW icap://x/reqmod ICAP/1.0\r\n\r\n");
    exchange_until_close("REQMOD icap://x/reqmod ICAP/1.0\r\nEncapsulated: req-body=0\r\n\r\n");
    // "bad" has no "=", so it fails as a malformed name=value pair, not as an unknown entity type.
    exchange_until_close("REQMOD icap://x/reqmod ICAP/1.0\r\nEncapsulated: bad\r\n\r\n");
    {
        auto s = connect();
        // Announces 16 bytes (hex 10), sends 3 and leaves: the socket closes at the end of this
        // block.
        send(s, reqmod("", post_head, true) + "10\r\nabc");
    }
    auto s = connect();
    send(s, reqmod("Allow: 204\r\n", get_head, false));
    EXPECT_EQ(read_n(s, answer_204.size()), answer_204);
    zrlog::logger::clear_sinks();
    using zrlog::severity_level;
    EXPECT_TRUE(
        sink->has(severity_level::error, "ICAP protocol error (icap_header - unknown ICAP method found)"));
    EXPECT_TRUE(
        sink->has(severity_level::error,
                  "ICAP internal server error (connection_state_reqmod::handle_wait_for_request_headers - "
                  "REQMOD adaptation of ONLY request body is not implemented)"));
    EXPECT_TRUE(sink->has(severity_level::error,
                          "ICAP internal server exception (encapsulated_parser - found "
                          "incorrect name=value in Encapsulated field)"));
    // The count takes in lines of any level, so neither the disconnect nor the good request may
    // have logged anything.
    EXPECT_EQ(sink->lines.size(), 3u);
}

} // namespace

namespace {

// Many connections at once, each with several kept-alive transactions: every
// answer is the one its request asked for.
TEST_F(reqmod_server, parallel_connections_get_their_own_answers)
{
    auto p = processor();
    // Calls for different connections can overlap. The callback touches only the request it was
    // given, so it needs no lock.
    p->on_request = [](br::processing_step, std::shared_ptr<http::request> r, br::object_info&) {
        r->headers.set_header("X-Echo", r->uri);
        return br::request_result{br::request_verdict::adapted, nullptr};
    };
    start(std::make_shared<icap_test::test_processors>(p));
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 32; ++c) {
        // `c` is copied because the loop changes it while the thread runs. The other names are
        // references, valid because all threads are joined before the test returns.
        clients.emplace_back([&, c] {
            auto s = connect();
            for (int t = 0; t < 20; ++t) {
                // No two requests share a URI: client 3 sends "/c3/t7" once. An answer that went
                // to the wrong connection, or came out of turn on the right one, therefore differs
                // from `expected`.
                const std::string uri = "/c" + std::to_string(c) + "/t" + std::to_string(t);
                const std::string head = "GET " + uri + " HTTP/1.1\r\nHost: a\r\n\r\n";
                const std::string out = "GET " + uri + " HTTP/1.1\r\nHost: a\r\nX-Echo: " + uri + "\r\n\r\n";
                const std::string expected =
                    ok_head + "Encapsulated: req-hdr=0, null-body=" + std::to_string(out.size()) +
                    "\r\n\r\n" + out;
                send(s, reqmod("", head, false));
                // Counts matches instead of checking each answer; 32 clients with 20 requests each
                // must give 640.
                if (read_n(s, expected.size()) == expected)
                    ++good;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 32 * 20);
}

} // namespace

namespace {

// The server's end of a loopback connection as the system lists it: found,
// and whether a descriptor still holds it (the inode is 0 once none does).
struct server_end {
    bool found = false;
    // 0 also when no entry was found, so a caller who needs to tell the two cases apart must look
    // at `found`.
    unsigned long inode = 0;
};

server_end find_server_end(unsigned short server_port, unsigned short client_port)
{
    // Linux only, and this table lists only IPv4 sockets.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field. The two queue sizes are joined by a colon, and so are the
        // timer's two values, so each pair reads as one word.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        // Addresses are written as hex "ip:port": "0100007F:0540" gives port 1344.
        const auto port_of = [](const std::string& address) {
            return static_cast<unsigned short>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        // Both ends of a loopback connection are in the table, with the ports swapped. Asking for
        // the server's port on the local side picks the server's end.
        if (port_of(local) == server_port && port_of(remote) == client_port)
            return {true, inode};
    }
    return {};
}

std::shared_ptr<icap_test::test_processors> blocking_processors()
{
    auto p = processor();
    p->on_request = [](br::processing_step, std::shared_ptr<http::request> r, br::object_info&) {
        if (r->uri.find("block") != std::string::npos)
            return br::request_result{br::request_verdict::block, icap_test::block_page("blocked")};
        return br::request_result{br::request_verdict::allow, nullptr};
    };
    return std::make_shared<icap_test::test_processors>(p);
}

const std::string block_response =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\n";
// Holds the close although the requests below do not ask for it: a block ends the connection by
// itself. "res-body=70" is the length of block_response.
const std::string block_answer = ok_head + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" +
                                 std::to_string(block_response.size()) + "\r\n\r\n" + block_response +
                                 "7\r\nblocked\r\n0\r\n\r\n";

// A block of a request that was read whole leaves nothing to wait for: the
// server lets go of the connection with the answer, while the client still
// holds its end open.
TEST_F(reqmod_server, a_block_of_a_whole_request_lets_go_of_the_connection_at_once)
{
    start(blocking_processors(), {}, 1);
    auto s = connect();
    send(s, reqmod("", "GET http://example.com/block HTTP/1.1\r\nHost: example.com\r\n\r\n", false));
    // Returns once the server has ended its sending side, which alone does not show that its
    // descriptor is closed.
    EXPECT_EQ(read_all(s), block_answer);
    const auto client_port = s.local_endpoint().port();
    auto held = find_server_end(server->local_port(), client_port);
    // The descriptor may be closed a little after the answer arrives, so the table is polled for
    // up to 5 seconds (500 times 10 ms). The client socket `s` stays open throughout; otherwise
    // the client's close could be what frees the connection.
    for (int i = 0; i < 500 && held.found && held.inode != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = find_server_end(server->local_port(), client_port);
    }
    EXPECT_TRUE(held.found) << "the system finishes the connection's end";
    EXPECT_EQ(held.inode, 0u) << "no descriptor of the server holds it";
}

// A block decided on the head while the body is still to come: what the
// client sends after the answer is read and dropped, not answered with a
// reset, and the connection ends when the client ends its side.
TEST_F(reqmod_server, a_block_before_the_body_drains_what_follows)
{
    start(blocking_processors(), {}, 1);
    auto s = connect();
    // The head announces a body, but none of it is sent before the answer has been read.
    send(s, reqmod("", "POST http://example.com/block HTTP/1.1\r\nHost: example.com\r\n\r\n", true));
    EXPECT_EQ(read_all(s), block_answer);
    // Must be checked before the client sends or shuts down anything, because the client's end of
    // stream is what lets the server finish.
    EXPECT_NE(find_server_end(server->local_port(), s.local_endpoint().port()).inode, 0u)
        << "the server still reads the connection";
    // Had the server already closed its socket, the system would answer these bytes with a reset.
    send(s, chunk("abc") + "0\r\n\r\n");
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    // 0 is an orderly end of the stream; after a reset recv() would give -1 and errno would name
    // the reason.
    EXPECT_EQ(::recv(s.native_handle(), &byte, 1, 0), 0) << std::strerror(errno);
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR returns an error still pending on the socket, which catches a reset that recv() did
    // not report.
    ASSERT_EQ(::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size), 0);
    EXPECT_EQ(error, 0) << std::strerror(error);
}

} // namespace
