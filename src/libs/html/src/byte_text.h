#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace localization {
class factory;
}

namespace protocol::html::detail {

// How the bytes of a page in an ASCII-compatible encoding (UTF-8 or a
// single-byte set) map to UTF-16. Such a page is tokenized on its own bytes:
// markup is ASCII in all of them and no byte of a multi-byte UTF-8 sequence
// is below 0x80, so only the texts of tokens need decoding, and unchanged
// text is written back as the bytes it came as.
struct byte_decoder {
    bool utf8 = false;
    bool ascii = false; // a page with no byte from 0x80: nothing to decode
    // Single-byte sets: the character of each byte, and the bytes whose page
    // must take the decoding path instead (a character the tokenizer refuses,
    // one the codec marks as unreadable, or one it would not encode back to
    // the same byte).
    std::array<char16_t, 256> units{};
    std::array<bool, 256> refused{};
};

// The decoder of an encoding whose pages can be read as their own bytes, or
// null. Tables are made once per encoding from the codec and kept.
const byte_decoder* byte_decoder_for(const std::shared_ptr<localization::factory>& factory,
                                     const std::string& name);

enum class byte_check {
    readable,    // every character is one the tokenizer takes as it is
    refused,     // a character the tokenizer or the codec would refuse
    undecodable, // not well-formed UTF-8
};

// `high` tells whether some byte is 0x80 or above.
byte_check check_bytes(const byte_decoder& decoder, std::string_view bytes, bool& high);

// The decoder of pages that hold ASCII only, whatever they are in.
const byte_decoder* ascii_decoder();

// Whether some byte is 0x80 or above: text that needs decoding.
bool has_high_byte(std::string_view bytes);

// The UTF-16 of `units`, text that holds one byte of the page per unit.
void decode_units(const byte_decoder& decoder, std::u16string& units);

} // namespace protocol::html::detail
