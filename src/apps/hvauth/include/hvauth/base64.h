#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Raw-buffer routines: the encoded text is closed by a NUL; the decoder reads a
// NUL-terminated text and stops at the first character outside the alphabet.
int Base64encode_len(int len);
int Base64encode(char* out, const unsigned char* in, int len);
int Base64decode_len(const char* text);
int Base64decode(unsigned char* out, const char* text);

namespace auth::base64 {

using bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" padding, never any line breaks.
class encoder {
public:
    std::string encode(const bytes& data) const;
};

// Lenient: decodes the leading run of alphabet characters and ignores the rest.
class decoder {
public:
    bytes decode(const std::string& text) const;
};

} // namespace auth::base64
