#pragma once

#include "html/encoding.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// Decides a page's encoding: byte-order mark, then the Content-Type charset
// (when the codec factory supports it), then a meta tag within the first
// 1024 bytes, then "utf-8". Throws on an empty body handle.
character_encoding sniff_character_encoding(const std::shared_ptr<localization::factory>& factory,
                                            const std::string& charset,
                                            const std::shared_ptr<const std::string>& body);

// The encoding a meta tag declares within the first 1024 bytes, or empty.
// Never throws.
std::wstring prescan_byte_stream(const std::shared_ptr<const std::string>& body);

// The prescan works on a view of its private copy of the first bytes; every
// step below consumes from the front of that view.

// One prescan step; false stops the scan (with `encoding` set, or empty when
// a comment is left open).
bool analyse_byte_stream(std::string_view& bytes, std::wstring& encoding);

bool starts_with_comment(std::string_view bytes);
bool starts_with_meta(std::string_view bytes);
bool starts_with_token(std::string_view bytes);
bool starts_with_bogus_comment(std::string_view bytes);

// Reads one attribute (name and value lower-cased, one character per byte).
bool get_an_attribute(std::string_view& bytes, std::wstring& name, std::wstring& value);

// Reads one meta tag; true when it declares no encoding.
bool read_from_meta_custom(std::string_view& bytes, std::wstring& encoding);

// The encoding named after "charset" in a meta "content" value, or empty.
std::wstring extract_character_encoding_from_meta_element(const std::wstring& content);

// A stricter meta reader (repeated attributes skipped, pragma rules of the
// standard, support test); not part of the sniffing order.
bool read_from_meta(const std::shared_ptr<localization::factory>& factory, std::string_view& bytes,
                    std::wstring& encoding);

} // namespace protocol
