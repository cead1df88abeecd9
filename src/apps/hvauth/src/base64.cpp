/*
 * Converts between bytes and padded base64 text. The C-style routines write into buffers of the
 * caller, who must size them with the matching `_len` function first; the encoder and decoder
 * classes do this and turn negative results into exceptions. Decoding takes the leading run of
 * alphabet characters and stops at the first other one, be it padding, a line break or the final
 * NUL.
 */
#include "hvauth/base64.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// One above the largest six-bit value, so it can't be mistaken for a decoded character.
constexpr unsigned char not_data = 64;

constexpr std::array<unsigned char, 256> make_table()
{
    std::array<unsigned char, 256> table{};
    for (auto& v : table)
        v = not_data;
    for (unsigned char i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto table = make_table();

// Counts near INT_MAX would overflow the signed arithmetic of the callers.
constexpr long long count_limit = std::numeric_limits<int>::max();

// Needs NUL-terminated text: the NUL isn't in the alphabet and so stops the scan at the latest.
long long leading_alphabet(const char* text)
{
    long long k = 0;
    while (table[static_cast<unsigned char>(text[k])] != not_data)
        ++k;
    return k;
}

} // namespace

// The result includes the closing NUL: 4 bytes give (4 + 2) / 3 * 4 + 1 = 9. The sum is done in
// long long so that a large length can't overflow before it is compared with the limit.
int Base64encode_len(int len)
{
    const long long n = (static_cast<long long>(len) + 2) / 3 * 4 + 1;
    return len < 0 || n > count_limit ? -1 : static_cast<int>(n);
}

int Base64encode(char* out, const unsigned char* in, int len)
{
    if (Base64encode_len(len) < 0)
        return -1;
    char* p = out;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        *p++ = alphabet[in[i] >> 2];
        *p++ = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        *p++ = alphabet[((in[i + 1] & 15) << 2) | (in[i + 2] >> 6)];
        *p++ = alphabet[in[i + 2] & 63];
    }
    // One byte left over gives two characters and two pads, two bytes give three characters and
    // one pad.
    if (len - i == 1) {
        *p++ = alphabet[in[i] >> 2];
        *p++ = alphabet[(in[i] & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (len - i == 2) {
        *p++ = alphabet[in[i] >> 2];
        *p++ = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        *p++ = alphabet[(in[i + 1] & 15) << 2];
        *p++ = '=';
    }
    *p++ = '\0';
    // The count includes the NUL, which the encoder class takes off again.
    return static_cast<int>(p - out);
}

// An upper bound with room for a NUL, not the exact size: "TWE=" has 3 leading characters, giving
// 4, while it decodes to 2 bytes.
int Base64decode_len(const char* text)
{
    const long long n = (leading_alphabet(text) + 3) / 4 * 3 + 1;
    return n > count_limit ? -1 : static_cast<int>(n);
}

int Base64decode(unsigned char* out, const char* text)
{
    const long long k = leading_alphabet(text);
    if ((k + 3) / 4 * 3 + 1 > count_limit)
        return -1;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned char* p = out;
    long long left = k;
    // Stopping at 4 rather than 0 leaves the last one to four characters to the tail below, which
    // handles full and partial groups alike.
    while (left > 4) {
        const unsigned w = table[in[0]], x = table[in[1]], y = table[in[2]], z = table[in[3]];
        *p++ = static_cast<unsigned char>(w << 2 | x >> 4);
        *p++ = static_cast<unsigned char>(x << 4 | y >> 2);
        *p++ = static_cast<unsigned char>(y << 6 | z);
        in += 4;
        left -= 4;
    }
    if (left > 1)
        *p++ = static_cast<unsigned char>(table[in[0]] << 2 | table[in[1]] >> 4);
    if (left > 2)
        *p++ = static_cast<unsigned char>(table[in[1]] << 4 | table[in[2]] >> 2);
    if (left > 3)
        *p++ = static_cast<unsigned char>(table[in[2]] << 6 | table[in[3]]);
    *p = 0;
    const long long r = left;
    // Takes off the bytes a partial last group lacks, and doesn't count the NUL. With k = 6, r is
    // 2 and the result is 6 - 2 = 4; with k = 8, r is 4 and nothing is taken off.
    return static_cast<int>((k + 3) / 4 * 3 - ((4 - r) & 3));
}

namespace auth::base64 {

std::string encoder::encode(const bytes& data) const
{
    if (data.empty())
        return {};
    // Must come before the casts to int, which could otherwise turn a huge size into a small or
    // negative one.
    if (data.size() > static_cast<std::size_t>(count_limit))
        throw std::runtime_error("base64::encode - cannot determine output length");
    const int n = Base64encode_len(static_cast<int>(data.size()));
    if (n < 0)
        throw std::runtime_error("base64::encode - cannot determine output length");
    if (n == 0)
        return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    const int count = Base64encode(text.data(), data.data(), static_cast<int>(data.size()));
    if (count < 0)
        throw std::runtime_error("base64::encode - cannot encode");
    if (count <= 1)
        return {};
    text.resize(static_cast<std::size_t>(count - 1));
    return text;
}

bytes decoder::decode(const std::string& text) const
{
    if (text.empty())
        return {};
    // std::string keeps a NUL behind its characters, which ends the routines' scan.
    const int n = Base64decode_len(text.c_str());
    if (n < 0)
        throw std::runtime_error("base64::decode - cannot determine length of input '" + text + "'");
    if (n == 0)
        return {};
    bytes out(static_cast<std::size_t>(n), 0);
    const int m = Base64decode(out.data(), text.c_str());
    if (m < 0)
        throw std::runtime_error("base64::decode - cannot decode input '" + text + "'");
    // Cuts the buffer from the upper bound to the decoded bytes, dropping the NUL as well.
    out.resize(static_cast<std::size_t>(m));
    return out;
}

} // namespace auth::base64
