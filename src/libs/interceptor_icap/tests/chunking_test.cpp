/*
 * Feeds literal chunked text to the collector and checks the chunks it finds, the bytes it counts
 * as consumed and the exact texts of its errors. Two helpers reduce a call to plain values, sizes
 * with the consumed count or the error text, so that tables and one-line checks can compare them.
 * The split-point test also erases what was consumed and collects again, as with a buffer that
 * grows between reads.
 */
#include "interceptor_icap/chunking.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using icap::chunking::collector;

struct expectation {
    std::vector<std::uint64_t> sizes;
    std::size_t consumed;
};

expectation collect(const std::string& text)
{
    auto r = collector::collect(text);
    expectation e{{}, r.consumed};
    for (const auto& c : r.chunks)
        e.sizes.push_back(c.size);
    EXPECT_EQ(r.found, !r.chunks.empty());
    return e;
}

std::string error_of(const std::string& text)
{
    try {
        collector::collect(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // An empty result means nothing was thrown; an exception not derived from std::runtime_error
    // escapes and fails the test.
    return "";
}

TEST(chunking, complete_and_incomplete_chunks)
{
    struct row {
        std::string text;
        std::vector<std::uint64_t> sizes;
        std::size_t consumed;
    };
    // An incomplete chunk consumes nothing, its size line included. In the fifth row the first
    // chunk takes 3 + 5 + 2 = 10 bytes and the second 3 + 3 + 2 = 8, so 18 are consumed and the
    // unfinished third stays.
    const row rows[] = {
        {"5\r\nhello\r\n0\r\n\r\n", {5, 0}, 15},
        {"5\r\nhel", {}, 0},
        {"5\r\nhello", {}, 0},
        {"5\r\nhello\r", {}, 0},
        {"5\r\nhello\r\n3\r\nabc\r\n2\r\nx", {5, 3}, 18},
        {"0; ieof\r\n\r\n", {0}, 11},
        {"1A\r\n" + std::string(26, 'x') + "\r\n", {26}, 32},
        {"1a\r\n" + std::string(26, 'x') + "\r\n", {26}, 32},
        {"1a junk\r\n" + std::string(26, 'x') + "\r\n", {26}, 37},
        {std::string(64, '1'), {}, 0},
        {"", {}, 0},
    };
    for (const auto& r : rows) {
        auto got = collect(r.text);
        EXPECT_EQ(got.sizes, r.sizes) << r.text;
        EXPECT_EQ(got.consumed, r.consumed) << r.text;
    }
}

TEST(chunking, errors)
{
    EXPECT_EQ(error_of("5\r\nhelloXY"), "ICAP protocol grammar error, chunk terminator CRLF not found");
    EXPECT_EQ(error_of("0; foo\r\n\r\n"), "chunked_parser - can not parse eof chunk");
    EXPECT_EQ(error_of("zz\r\n"), "chunked_parser - can not parse chunk size");
    EXPECT_EQ(error_of("\r\n"), "chunked_parser - can not parse chunk size");
    // One character more than the 64 that the table above still accepts as an unfinished size
    // line.
    EXPECT_EQ(error_of(std::string(65, '1')), "chunking::parser - chunk header is too big");
    EXPECT_EQ(error_of("123456789\r\n"), "chunked_parser - can not parse chunk size"); // above 32 bits
    EXPECT_EQ(error_of("-5\r\n"), "chunked_parser - can not parse chunk size");
    // Trailer fields are not supported.
    EXPECT_EQ(error_of("0\r\nTrailer: x\r\n\r\n"),
              "ICAP protocol grammar error, chunk terminator CRLF not found");
}

TEST(chunking, extension_and_payload)
{
    std::string text = "3;ieof\r\nabc\r\n";
    auto r = collector::collect(text);
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.chunks[0].extension, ";ieof");
    EXPECT_TRUE(r.chunks[0].has_ieof());
    EXPECT_EQ(std::string(r.chunks[0].data_begin, r.chunks[0].data_end), "abc");
}

TEST(chunking, every_split_point_gives_the_same_chunks)
{
    // 1f4 is hexadecimal for the 500 payload bytes.
    const std::string stream = "4\r\nabcd\r\n1f4\r\n" + std::string(500, 'z') + "\r\n0; ieof\r\n\r\n";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string buffer = stream.substr(0, cut);
        std::string joined;
        std::size_t count = 0;
        auto take = [&] {
            auto r = collector::collect(buffer);
            // The payloads must be copied before the erase below, which invalidates the chunks'
            // iterators into the buffer.
            joined += *icap::unchunk(r.chunks);
            count += r.chunks.size();
            buffer.erase(0, r.consumed);
        };
        take();
        buffer += stream.substr(cut);
        take();
        EXPECT_EQ(count, 3u) << cut;
        EXPECT_EQ(joined, "abcd" + std::string(500, 'z')) << cut;
        EXPECT_TRUE(buffer.empty()) << cut;
    }
}

TEST(chunking, unchunk_joins_payloads)
{
    std::string text = "2\r\nab\r\n0;ieof\r\n\r\n2\r\ncd\r\n";
    auto r = collector::collect(text);
    // Collecting goes on past a zero chunk; stopping at the end of a body is left to the caller.
    ASSERT_EQ(r.chunks.size(), 3u);
    EXPECT_EQ(*icap::unchunk(r.chunks), "abcd");
    EXPECT_EQ(*icap::unchunk({}), "");
}

} // namespace
