/*
 * Splits the front of a buffer into complete chunks and copies their payloads out. The collector
 * calls parser::parse repeatedly, which finds the line end, has header_parser read the size, then
 * checks that payload and terminator are there. Input that merely stops early gives an incomplete
 * result and can be tried again with more bytes, while malformed input throws. Chunks refer to the
 * caller's buffer until unchunk copies them.
 */
#include "interceptor_icap/chunking.h"

#include "textutil/hex.h"

#include <stdexcept>

namespace icap {
namespace chunking {
namespace {

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string clean(std::string s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && is_white(s[b]))
        ++b;
    while (e > b && is_white(s[e - 1]))
        --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (s[i] != '\r' && s[i] != '\n')
            out.push_back(s[i]);
    return out;
}

// Like the standard hex conversion: leading blanks and "0x" skipped, digits up
// to the first non-digit. A value above 32 bits or a sign is refused.
std::uint64_t read_size(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && is_white(text[i]))
        ++i;
    // The prefix is skipped only when a hex digit follows it: "0x1A" gives 26, while "0x" alone
    // reads as the digit 0 and stops at the x.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        i + 2 < text.size() && textutil::hex_digit_value(text[i + 2]) >= 0)
        i += 2;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i) {
        int v = textutil::hex_digit_value(text[i]);
        if (v < 0)
            break;
        value = value * 16 + static_cast<std::uint64_t>(v);
        // Checked after each digit, so value fits 32 bits before the next multiplication and the
        // 64-bit arithmetic cannot wrap.
        if (value > 0xFFFFFFFFull)
            throw std::runtime_error("chunked_parser - can not parse chunk size");
        ++digits;
    }
    if (digits == 0)
        throw std::runtime_error("chunked_parser - can not parse chunk size");
    return value;
}

} // namespace

chunk header_parser::parse(iterator begin, iterator end)
{
    std::string line = clean(std::string(begin, end));
    chunk c;
    auto semi = line.find(';');
    if (semi == std::string::npos) {
        c.size = read_size(line);
        return c;
    }
    // "0; ieof" gives size 0 and extension "; ieof"; an extension without ieof is refused.
    if (line.find("ieof") == std::string::npos)
        throw std::runtime_error("chunked_parser - can not parse eof chunk");
    c.size = read_size(clean(line.substr(0, semi)));
    c.extension = line.substr(semi);
    return c;
}

parse_result parser::parse(iterator begin, iterator end)
{
    parse_result result;
    iterator p = begin;
    bool found = false;
    for (; p != end; ++p) {
        // A '\r' that ends the range is no match yet, as its '\n' may come with the next read.
        if (*p == '\r' && p + 1 != end && *(p + 1) == '\n') {
            found = true;
            break;
        }
    }
    if (!found) {
        if (static_cast<std::size_t>(end - begin) > max_chunk_header)
            throw std::runtime_error("chunking::parser - chunk header is too big");
        return result;
    }
    chunk c = header_parser::parse(begin, p);
    iterator data = p + 2;
    auto available = static_cast<std::uint64_t>(end - data);
    // Compared before the iterator moves, since a size beyond the buffered bytes would take q past
    // the end.
    if (available < c.size)
        return result;
    iterator q = data + static_cast<std::ptrdiff_t>(c.size);
    if (end - q < 2)
        return result;
    if (*q != '\r' || *(q + 1) != '\n')
        throw std::runtime_error("ICAP protocol grammar error, chunk terminator CRLF not found");
    c.data_begin = data;
    c.data_end = q;
    result.complete = true;
    result.chunk = std::move(c);
    // For "5\r\nhello\r\n" this is 3 + 5 + 2 = 10.
    result.consumed = static_cast<std::size_t>(q + 2 - begin);
    return result;
}

collect_result collector::collect(iterator begin, iterator end)
{
    collect_result result;
    iterator front = begin;
    for (;;) {
        auto r = parser::parse(front, end);
        // The incomplete tail is not counted in consumed, so the caller can keep it and parse it
        // again. A zero-size chunk does not end the loop.
        if (!r.complete)
            break;
        front += static_cast<std::ptrdiff_t>(r.consumed);
        result.chunks.push_back(std::move(r.chunk));
    }
    result.found = !result.chunks.empty();
    result.consumed = static_cast<std::size_t>(front - begin);
    return result;
}

} // namespace chunking

std::shared_ptr<std::string> unchunk(const std::vector<chunking::chunk>& chunks)
{
    std::size_t total = 0;
    for (const auto& c : chunks)
        total += static_cast<std::size_t>(c.data_end - c.data_begin);
    auto out = std::make_shared<std::string>();
    out->reserve(total);
    for (const auto& c : chunks)
        out->append(c.data_begin, c.data_end);
    return out;
}

} // namespace icap
