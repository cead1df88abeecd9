#pragma once

#include "html/encoding.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace localization {
class factory;
class icodec;
} // namespace localization

namespace protocol::html {

namespace detail {
struct byte_decoder;
}

// The page the tokenizer reads from `position` on (without its byte-order
// mark): decoded to UTF-16, or, for pages in an ASCII-compatible encoding
// that hold only characters the tokenizer takes, its own bytes. Then
// `buffer` is empty, `bytes` is the page as it came (positions are byte
// offsets), kept alive by `source`, and `decoder` turns the texts of tokens
// into UTF-16; unchanged text is written back as its bytes.
struct input {
    std::shared_ptr<std::u16string> buffer;
    std::uint64_t position = 0;
    character_encoding encoding;
    std::shared_ptr<const std::string> source;
    std::string_view bytes;
    const detail::byte_decoder* decoder = nullptr;
};

struct input_factory {
    // Sniffs the body's encoding and decodes it in one codec call. Throws on
    // an empty body and passes codec failures through.
    // Pages in an ASCII-compatible encoding are kept as their bytes where
    // they can be (the same tokens, the same output).
    static std::shared_ptr<input> create(const std::shared_ptr<localization::factory>& factory,
                                         const std::string& charset,
                                         const std::shared_ptr<const std::string>& body);
    // Always decodes the whole page to UTF-16.
    static std::shared_ptr<input> create_decoded(const std::shared_ptr<localization::factory>& factory,
                                                 const std::string& charset,
                                                 const std::shared_ptr<const std::string>& body);
};

// Where the re-encoded page goes: `destination` is the caller's own handle.
struct output {
    std::shared_ptr<localization::icodec> codec;
    character_encoding encoding;
    std::shared_ptr<std::string> destination;
};

struct output_factory {
    // `destination` must be an empty handle; it is set to a new text that
    // starts with the encoding's byte-order mark when `bom_size` is not 0.
    static std::shared_ptr<output> create(const std::shared_ptr<localization::factory>& factory,
                                          const character_encoding& encoding,
                                          std::shared_ptr<std::string>& destination);
};

} // namespace protocol::html
