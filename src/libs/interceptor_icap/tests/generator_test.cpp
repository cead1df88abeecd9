/*
 * Compares the ICAP answers built by the generators byte for byte with expected text, without a
 * server or a socket. message() parses a small REQMOD head and attaches an HTTP request; the tests
 * pass the result to the generator functions and compare the returned strings. The repack rows
 * announce one body offset and expect another, because a generator has to measure the head it
 * sends. The other tests cover fixed answers, missing message parts, error replies and the OPTIONS
 * answer.
 */
#include "generator.h"
#include "http/http_parser.h"
#include "interceptor_icap/icap_message.h"
#include "test_processor.h"

#include <gtest/gtest.h>

namespace {

// Common start of the 200 answers. It stops before the blank line, so that a test can append
// Connection and Encapsulated in the order the generators emit them.
const std::string head_ok = "ICAP/1.0 200 OK\r\nServer: S/1\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n";
const std::string http_head = "POST /x HTTP/1.1\r\nHost: a\r\n\r\n"; // 29 bytes

// Builds the REQMOD under test. icap_extra holds complete header lines with their CRLF; the blank
// line that ends the head is added here. A null body leaves the request as construct() made it.
// Other values are written through the request's body pointer, so construct() must have set that
// pointer.
icap::icap_message message(const std::string& icap_extra, const char* body)
{
    icap::icap_message m("S/1");
    m.header = icap::icap_header::parse({}, "REQMOD icap://h/reqmod ICAP/1.0\r\n" + icap_extra + "\r\n");
    m.body.request = http::request_factory::construct(http_head);
    if (body)
        *m.body.request->body = body;
    return m;
}

TEST(generator, fixed_answers)
{
    icap::icap_message m("S/1");
    EXPECT_EQ(icap::generator::generate_204_not_interesting(m),
              "ICAP/1.0 204 No Content\r\nServer: S/1\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nEncapsulated: "
              "null-body=0\r\n\r\n");
    EXPECT_EQ(icap::generator::generate_continue_transaction(m),
              "ICAP/1.0 100 Continue\r\nServer: S/1\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n\r\n");
    // Chunk sizes are lower-case hex without padding: 26 bytes are announced as 1a.
    EXPECT_EQ(
        icap::generator::generate_repack_of_intermediate_body_chunk(std::make_shared<std::string>(26, 'q')),
        "1a\r\n" + std::string(26, 'q') + "\r\n");
    // In chunked coding a chunk of size zero ends the body, so an empty piece is refused instead
    // of being sent as a false end.
    EXPECT_THROW(icap::generator::generate_repack_of_intermediate_body_chunk(std::make_shared<std::string>()),
                 icap::server_error);
    EXPECT_EQ(icap::to_hex(8192), "2000");
    // 3616 = 14 * 256 + 2 * 16 + 0, hence e20.
    EXPECT_EQ(icap::to_hex(3616), "e20");
}

TEST(reqmod_generator, repack_answers)
{
    struct row {
        const char* name;
        std::string icap_extra;
        const char* body;
        bool adapted;
        // The generators share this signature, so one loop can run them all.
        std::string (*op)(const icap::icap_message&);
        std::string expected;
    };
    // The HTTP head is 29 bytes long while the rows' requests announce 30. An answer with 29 shows
    // that the offset is measured from the head being sent and not copied from the request.
    const std::string enc_null = "Encapsulated: req-hdr=0, null-body=29\r\n\r\n";
    const std::string enc_body = "Encapsulated: req-hdr=0, req-body=29\r\n\r\n";
    // Only the full repack closes a body with the zero chunk. The partial and preview forms stop
    // after their data chunk, so further chunks can follow on the same stream.
    const row rows[] = {
        {"full, no body", "Encapsulated: req-hdr=0, null-body=30\r\n", nullptr, false,
         icap::reqmod_generator::generate_repack_of_full_message, head_ok + enc_null + http_head},
        {"full, body", "Encapsulated: req-hdr=0, req-body=30\r\n", "hello", false,
         icap::reqmod_generator::generate_repack_of_full_message,
         head_ok + enc_body + http_head + "5\r\nhello\r\n0\r\n\r\n"},
        {"full, close", "Encapsulated: req-hdr=0, null-body=30\r\nConnection: close\r\n", nullptr, false,
         icap::reqmod_generator::generate_repack_of_full_message,
         head_ok + "Connection: close\r\n" + enc_null + http_head},
        {"partial 4096", "Encapsulated: req-hdr=0, req-body=30\r\n", "abc", false,
         icap::reqmod_generator::generate_repack_of_partial_4096_message,
         head_ok + enc_body + http_head + "3\r\nabc\r\n"},
        {"preview", "Encapsulated: req-hdr=0, req-body=30\r\nPreview: 3\r\n", "abc", false,
         icap::reqmod_generator::generate_repack_of_preview_message,
         head_ok + enc_body + http_head + "3\r\nabc\r\n"},
        {"preview, empty, adapted", "Encapsulated: req-hdr=0, req-body=30\r\nPreview: 0\r\n", "", true,
         icap::reqmod_generator::generate_repack_of_preview_message,
         head_ok + "Encapsulated: req-hdr=0, req-body=31\r\n\r\nPOST /x HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\n"},
    };
    for (const auto& r : rows) {
        auto m = message(r.icap_extra, r.body);
        if (r.adapted) {
            m.request_adapted = true;
            // An adapted request goes out re-serialised.
            m.body.request->headers.add_header({true, "X", "1"});
            m.body.request->version = "HTTP/1.1";
        }
        std::string expected = r.expected;
        // The offset for an adapted row is the length of the head after serialising, because the
        // added X header makes it longer than the head that was received.
        if (r.adapted) {
            std::string h;
            m.body.request->serialize_http_header(h);
            expected =
                head_ok + "Encapsulated: req-hdr=0, req-body=" + std::to_string(h.size()) + "\r\n\r\n" + h;
        }
        EXPECT_EQ(r.op(m), expected) << r.name;
    }
}

TEST(reqmod_generator, forbidden_and_missing_parts)
{
    auto m = message("Encapsulated: req-hdr=0, null-body=30\r\n", nullptr);
    m.body.set_response(icap_test::block_page("no"));
    const std::string resp = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\n";
    // A block answer closes the connection although this request did not ask for it. The res-body
    // offset is the length of the block page's own head, and the two-byte page follows as a
    // complete chunked body.
    EXPECT_EQ(icap::reqmod_generator::generate_forbidden(m),
              head_ok + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=" +
                  std::to_string(resp.size()) + "\r\n\r\n" + resp + "2\r\nno\r\n0\r\n\r\n");
    // The parts are removed one at a time: a block answer needs the response even while the
    // request is present, and a repack needs the request. A missing part must surface as
    // server_error.
    m.body.response.reset();
    EXPECT_THROW(icap::reqmod_generator::generate_forbidden(m), icap::server_error);
    m.body.request.reset();
    EXPECT_THROW(icap::reqmod_generator::generate_repack_of_full_message(m), icap::server_error);
}

TEST(error_generator, answers)
{
    const std::string head_tail =
        "ISTAG: \"K4TQ8ZR2-61M5-0\"\r\nService: Vorquell Halvetra 7.1.0.3141\r\nConnection: close\r\n"
        "Encapsulated: resp-body=0\r\n\r\n";
    EXPECT_EQ(icap::error_generator::generate_reply(icap::protocol_error("p")),
              "ICAP/1.0 400 Protocol Error\r\n" + head_tail + "ICAP Protocol error: p\r\n");
    // The protocol error text ends with one CRLF and the other texts with two; the comparison is
    // exact, so both endings are fixed here.
    EXPECT_EQ(icap::error_generator::generate_reply(icap::server_error("s")),
              "ICAP/1.0 500 Internal Server Error\r\n" + head_tail + "ICAP Internal Server Error: s\r\n\r\n");
    EXPECT_EQ(icap::error_generator::generate_reply(std::runtime_error("")),
              "ICAP/1.0 400 Standard Exception\r\n" + head_tail +
                  "ICAP Internal Server Error: No addition information provided\r\n\r\n");
    EXPECT_EQ(icap::error_generator::generate_reply(), "ICAP/1.0 400 Unknown Exception\r\n" + head_tail +
                                                           "ICAP Internal Server Unknown Error: \r\n\r\n");
}

TEST(options, answer_depends_only_on_uri)
{
    const std::string tail = "Options-TTL: 3600\r\nMax-Connections: 15000\r\nAllow: 204\r\nPreview: "
                             "4096\r\nTransfer-Preview: *\r\n"
                             "Encapsulated: null-body=0\r\nConnection: close\r\n\r\n";
    const std::string head = "ICAP/1.0 200 OK\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nService: Halvetra "
                             "7.1.0.3141\r\nService-ID: halvetra\r\n";
    // The service named in the URI selects the Methods line, which sits between head and tail;
    // everything else is the same for both services.
    EXPECT_EQ(icap::generate_options_reply("icap://127.0.0.1:1344/reqmod"),
              head + "Methods: REQMOD\r\n" + tail);
    EXPECT_EQ(icap::generate_options_reply("icap://127.0.0.1:1344/respmod"),
              head + "Methods: RESPMOD\r\n" + tail);
}

} // namespace
