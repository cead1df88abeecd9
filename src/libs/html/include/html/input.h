#pragma once

#include "html/encoding.h"

#include <cstdint>
#include <memory>
#include <string>

namespace localization {
class factory;
class icodec;
} // namespace localization

namespace protocol::html {

// The whole page decoded to UTF-16 (without its byte-order mark), read by the
// tokenizer from `position` on.
struct input {
    std::shared_ptr<std::u16string> buffer;
    std::uint64_t position = 0;
    character_encoding encoding;
};

struct input_factory {
    // Sniffs the body's encoding and decodes it in one codec call. Throws on
    // an empty body and passes codec failures through.
    static std::shared_ptr<input> create(const std::shared_ptr<localization::factory>& factory,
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
