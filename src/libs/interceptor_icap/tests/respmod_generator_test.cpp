/*
 * Checks, byte for byte, the ICAP answers that respmod_generator builds and the chunks that
 * wrap_non_zero_chunk appends to a string. A generator test builds a response, usually with a head
 * of known size, puts it in an icap_message and compares the answer with literals joined to the
 * head as the response itself serialises it. The known size matters because the same number must
 * come back as the body offset in the Encapsulated line. Null responses and bad ranges must throw
 * icap::server_error with a fixed text. No server or socket takes part.
 */
#include "errors.h"
#include "http/response.h"
#include "interceptor_icap/icap_message.h"
#include "respmod_generator.h"
#include "respmod_states.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string common = "ICAP/1.0 200 OK\r\nServer: srv/1\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\n";

// A response whose serialised head is exactly `head_size` bytes long.
std::shared_ptr<http::response> response_with_head_of(std::size_t head_size,
                                                      std::shared_ptr<std::string> body)
{
    auto r = std::make_shared<http::response>();
    r->version = "HTTP/1.1";
    r->status_code = 403;
    r->reason = "Forbidden";
    std::string head;
    r->headers.add_header({true, "X-Pad", "x"});
    r->serialize_http_header(head);
    // The head was measured with a one-byte value, so the new value takes the missing bytes plus
    // that one. If the head measured 36 bytes, a head_size of 80 would give 80 - 36 + 1 = 45 times
    // x. A head_size more than one below the measured size would wrap the unsigned subtraction.
    r->headers.entries.back().value.assign(head_size - head.size() + 1, 'x');
    r->body = std::move(body);
    return r;
}

// The text srv/1 must match the Server line in `common`. A null `connection` leaves the header out
// of the message altogether.
icap::icap_message message_with(std::shared_ptr<http::response> response, const char* connection = nullptr)
{
    icap::icap_message m("srv/1");
    if (connection)
        m.header.headers["Connection"] = connection;
    m.body.response = std::move(response);
    return m;
}

// Expected answers take the head from here, so these tests fix its size and its place in the
// answer, not how headers are written.
std::string head_of(const icap::icap_message& m)
{
    std::string h;
    m.body.response->serialize_http_header(h);
    return h;
}

} // namespace

TEST(respmod_generator_test, forbidden_answer_byte_for_byte)
{
    auto m = message_with(response_with_head_of(80, std::make_shared<std::string>("hello")));
    const std::string head = head_of(m);
    // The literal res-body=80 below holds only for a head of this size, so a mistake in the helper
    // stops the test here.
    ASSERT_EQ(head.size(), 80u);
    EXPECT_EQ(icap::respmod_generator::generate_forbidden(m),
              common + "Connection: close\r\nEncapsulated: res-hdr=0, res-body=80\r\n\r\n" + head +
                  "5\r\nhello\r\n0\r\n\r\n");
}

TEST(respmod_generator_test, chunk_sizes_are_lower_case_hex)
{
    // 20000 is 4 * 4096 + 3616, and 3616 is e20 in hex, which gives 4e20. Each body goes out as a
    // single chunk, even the longest.
    for (const auto& [size, hex] : std::vector<std::pair<std::size_t, std::string>>{
             {4096, "1000"}, {255, "ff"}, {1, "1"}, {20000, "4e20"}}) {
        auto m = message_with(response_with_head_of(60, std::make_shared<std::string>(size, 'b')));
        const std::string answer = icap::respmod_generator::generate_repack_of_full_message(m);
        EXPECT_EQ(answer, common + "Encapsulated: res-hdr=0, res-body=60\r\n\r\n" + head_of(m) + hex +
                              "\r\n" + std::string(size, 'b') + "\r\n0\r\n\r\n")
            << size;
    }
}

TEST(respmod_generator_test, repack_without_body_announces_null_body)
{
    // A null body pointer and an empty string must give the same answer: null-body at the end of
    // the head and no chunks after it, not even the closing zero chunk.
    for (auto body : {std::shared_ptr<std::string>(), std::make_shared<std::string>()}) {
        auto m = message_with(response_with_head_of(70, body));
        EXPECT_EQ(icap::respmod_generator::generate_repack_of_full_message(m),
                  common + "Encapsulated: res-hdr=0, null-body=70\r\n\r\n" + head_of(m));
        EXPECT_EQ(icap::respmod_generator::generate_repack_of_message_headers(m),
                  common + "Encapsulated: res-hdr=0, null-body=70\r\n\r\n" + head_of(m));
    }
}

TEST(respmod_generator_test, connection_close_only_when_asked_exactly)
{
    struct row {
        const char* connection;
        bool close;
    };
    // The value is compared with its case, so Close counts as little as keep-alive does. The null
    // row stands for a message with no Connection header.
    for (const auto& r :
         std::vector<row>{{nullptr, false}, {"close", true}, {"Close", false}, {"keep-alive", false}}) {
        auto m = message_with(response_with_head_of(60, std::make_shared<std::string>("abc")), r.connection);
        const std::string line = r.close ? "Connection: close\r\n" : "";
        const std::string enc = "Encapsulated: res-hdr=0, res-body=60\r\n\r\n" + head_of(m);
        EXPECT_EQ(icap::respmod_generator::generate_repack_of_full_message(m),
                  common + line + enc + "3\r\nabc\r\n0\r\n\r\n");
        // The headers answer announces res-body=60 but ends with the head, so whoever sends it has
        // to send the chunks and the last chunk afterwards.
        EXPECT_EQ(icap::respmod_generator::generate_repack_of_message_headers(m), common + line + enc);
        // The block answer always closes.
        EXPECT_EQ(icap::respmod_generator::generate_forbidden(m),
                  common + "Connection: close\r\n" + enc + "3\r\nabc\r\n0\r\n\r\n");
    }
}

TEST(respmod_generator_test, block_response_without_body_is_framed_with_null_body)
{
    auto m = message_with(response_with_head_of(60, nullptr));
    EXPECT_EQ(icap::respmod_generator::generate_forbidden(m),
              common + "Connection: close\r\nEncapsulated: res-hdr=0, null-body=60\r\n\r\n" + head_of(m));
}

TEST(respmod_generator_test, missing_response_is_a_server_error)
{
    // No response is put into the message, which is the state that both generators must refuse.
    icap::icap_message m("srv/1");
    try {
        icap::respmod_generator::generate_forbidden(m);
        // FAIL records the failure and returns from the test instead of throwing, so the catch
        // below cannot swallow it.
        FAIL();
    } catch (const icap::server_error& e) {
        EXPECT_STREQ(e.what(), "respmod_generator::generate_forbidden - encountered null forbidden response");
    }
    try {
        icap::respmod_generator::generate_repack_of_message_headers(m);
        FAIL();
    } catch (const icap::server_error& e) {
        EXPECT_STREQ(
            e.what(),
            "respmod_generator::generate_repack_of_message_headers - encountered null forbidden response");
    }
}

TEST(respmod_generator_test, wrap_non_zero_chunk_frames_a_checked_piece)
{
    auto body = std::make_shared<std::string>("0123456789");
    // The leading x shows that chunks are appended to what the string already holds. Ten bytes
    // give the size line a, and offset 8 with length 2 gives the bytes 89.
    std::string out = "x";
    icap::wrap_non_zero_chunk(out, body, 0, 10);
    icap::wrap_non_zero_chunk(out, body, 8, 2);
    EXPECT_EQ(out, "xa\r\n0123456789\r\n2\r\n89\r\n");
    struct row {
        std::shared_ptr<std::string> body;
        std::uint64_t offset, length;
        const char* error;
    };
    // An offset equal to the body size is out of range even with length 0, so {10, 0} gets this
    // text and not the one for an empty chunk. 8 + 3 = 11 runs one byte past the end. Only {3, 0},
    // a valid offset with no length, reaches the empty chunk error.
    const char* range = "wrap_non_zero_chunk - incorrect parameters";
    for (const auto& r : std::vector<row>{
             {nullptr, 0, 1, range},
             {body, 10, 0, range},
             {body, 8, 3, range},
             {body, 11, 0, range},
             {body, 3, 0,
              "generator::generate_repack_of_intermediate_body_chunk - unexpected empty chunk"}}) {
        try {
            icap::wrap_non_zero_chunk(out, r.body, r.offset, r.length);
            ADD_FAILURE() << r.offset << "+" << r.length;
        } catch (const icap::server_error& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}
