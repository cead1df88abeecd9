#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace localization {
class factory;
}

namespace protocol {

// The character encoding of one page: its canonical lower-case name (empty
// for none) and how many byte-order-mark bytes precede its text (0, 2 or 3).
// `tentative` when neither the page nor its headers named it (the default):
// such a choice may give way to windows-1252 where it cannot read the page.
struct character_encoding {
    std::wstring name;
    std::uint64_t bom_size = 0;
    bool tentative = false;
};

// The first byte-order mark (UTF-16BE, UTF-16LE, UTF-8, in that order) that
// begins the body; an empty name when none does or the handle is empty.
character_encoding sniff_bom(const std::shared_ptr<const std::string>& body);

// The mark's bytes for "utf-16be", "utf-16le" or "utf-8" (ASCII case
// ignored); an empty handle for every other name.
std::shared_ptr<std::string> get_predefined_bom(const std::wstring& name);

// Maps an encoding label (ASCII white space around it ignored, ASCII case
// ignored) to its canonical name; empty when no label matches.
std::wstring get_encoding_from_string_label(const std::wstring& label);

// An empty handle for an empty label, otherwise a handle to the canonical
// name (empty when the label is unknown).
std::shared_ptr<std::wstring> get_encoding(const std::wstring& label);

// Whether the codec factory opens a converter for the name. An empty name is
// refused without asking the factory; a factory failure also answers false,
// so an unsupported label falls back to the next source of sniffing.
bool is_supported_encoding(const std::shared_ptr<localization::factory>& factory, const std::wstring& name);
bool is_supported_encoding(const std::shared_ptr<localization::factory>& factory, const std::string& name);

std::wstring default_character_encoding();
std::wstring autodetect_byte_stream_encoding(const std::shared_ptr<const std::string>& body);
std::wstring get_user_overridden_character_encoding();

// TAB, LF, FF, CR and space only; never the locale's idea of white space.
bool is_ascii_whitespace(wchar_t c);

// One byte per character; encoding names and labels are ASCII.
std::string narrow_name(const std::wstring& name);

} // namespace protocol
