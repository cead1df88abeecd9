/*
 * Decides which encoding a page is in from its bytes and the charset label that came with it.
 * sniff_character_encoding() tries its sources in a fixed order and takes the first that yields a
 * name. One of them, prescan_byte_stream(), walks the opening bytes through analyse_byte_stream(),
 * which skips comments and tags and reads meta elements attribute by attribute. These functions
 * share one string_view by reference and take what they have read off its front, so the next one
 * continues from there.
 */
#include "html/sniffer.h"

#include <stdexcept>
#include <vector>

namespace protocol {

namespace {

// Bytes past this count are not seen by the prescan, so a charset value cut off at the boundary is
// not found.
constexpr std::size_t prescan_window = 1024;

bool is_space_byte(char c)
{
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}
bool is_alpha_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

wchar_t widen_lowered(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return static_cast<wchar_t>(u >= 'A' && u <= 'Z' ? u + 0x20 : u);
}

wchar_t ascii_lower(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? c + 0x20 : c;
}

bool equals_ignoring_ascii_case(const std::wstring& a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

void skip_space(std::string_view& bytes)
{
    while (!bytes.empty() && is_space_byte(bytes.front()))
        bytes.remove_prefix(1);
}

// Leading and trailing TAB, LF, VT, FF, CR and space.
std::wstring trim_wide(const std::wstring& s)
{
    auto wide_space = [](wchar_t c) {
        return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
    };
    std::size_t first = 0, last = s.size();
    while (first < last && wide_space(s[first]))
        ++first;
    while (last > first && wide_space(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

// Skips "<meta" up to the first white-space or '/' byte.
void skip_tag_name(std::string_view& bytes)
{
    // '>' does not stop this loop; callers come here after starts_with_meta(), which has already
    // seen white space or '/' right behind the name.
    while (!bytes.empty() && !is_space_byte(bytes.front()) && bytes.front() != '/')
        bytes.remove_prefix(1);
}

bool starts_with_ascii_ci(const std::wstring& s, std::wstring_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    // Only s is folded, so the prefix has to be given in lower case.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != prefix[i])
            return false;
    return true;
}

} // namespace

bool starts_with_comment(std::string_view bytes)
{
    return bytes.size() >= 4 && bytes.substr(0, 4) == "<!--";
}

bool starts_with_meta(std::string_view bytes)
{
    // Six bytes are '<', the four letters and the byte that must end the name: "<metadata" fails
    // on that last one.
    if (bytes.size() < 6 || bytes[0] != '<')
        return false;
    static constexpr char meta[] = "meta";
    for (int i = 0; i < 4; ++i)
        if (widen_lowered(bytes[1 + i]) != static_cast<wchar_t>(meta[i]))
            return false;
    return is_space_byte(bytes[5]) || bytes[5] == '/';
}

bool starts_with_token(std::string_view bytes)
{
    if (bytes.size() < 3 || bytes[0] != '<')
        return false;
    return is_alpha_byte(bytes[1]) || (bytes[1] == '/' && is_alpha_byte(bytes[2]));
}

bool starts_with_bogus_comment(std::string_view bytes)
{
    // Matches "<!--" and "</a" as well, so analyse_byte_stream() has to test for comments and tags
    // first.
    return bytes.size() >= 2 && bytes[0] == '<' && (bytes[1] == '!' || bytes[1] == '/' || bytes[1] == '?');
}

// Takes one attribute off the front, with name and value in lower case: charset="UTF-8"> yields
// "charset" and "utf-8" and leaves ">". False means that '>' was reached or the bytes ran out;
// name and value may then hold a half-read attribute and must not be used.
bool get_an_attribute(std::string_view& bytes, std::wstring& name, std::wstring& value)
{
    if (bytes.empty())
        return false;
    while (!bytes.empty() && (is_space_byte(bytes.front()) || bytes.front() == '/'))
        bytes.remove_prefix(1);
    if (bytes.empty() || bytes.front() == '>')
        return false;

    name.clear();
    value.clear();
    for (;;) {
        if (bytes.empty())
            return false;
        const char c = bytes.front();
        if (c == '=' && !name.empty()) {
            bytes.remove_prefix(1);
            break;
        }
        if (is_space_byte(c)) {
            skip_space(bytes);
            if (bytes.empty())
                return false;
            if (bytes.front() != '=')
                return true;
            bytes.remove_prefix(1);
            break;
        }
        if (c == '/' || c == '>')
            return true;
        name.push_back(widen_lowered(c));
        bytes.remove_prefix(1);
    }

    if (bytes.empty())
        return false;
    skip_space(bytes);
    if (bytes.empty())
        return false;
    const char first = bytes.front();
    if (first == '"' || first == '\'') {
        bytes.remove_prefix(1);
        while (!bytes.empty()) {
            const char c = bytes.front();
            bytes.remove_prefix(1);
            if (c == first)
                return true;
            value.push_back(widen_lowered(c));
        }
        return false;
    }
    // "a=>" gives an empty value; '>' stays in place so that the next call ends the tag.
    if (first == '>')
        return true;
    value.push_back(widen_lowered(first));
    bytes.remove_prefix(1);
    while (!bytes.empty()) {
        const char c = bytes.front();
        if (is_space_byte(c) || c == '>')
            return true;
        value.push_back(widen_lowered(c));
        bytes.remove_prefix(1);
    }
    return false;
}

std::wstring extract_character_encoding_from_meta_element(const std::wstring& content)
{
    // Cuts the text at separators and looks up the piece after the first "charset": "text/html;
    // charset=gb2312" becomes "text/html", "charset", "gb2312". The comparison is exact, so the
    // text is expected in lower case, as get_an_attribute() delivers it.
    std::vector<std::wstring> pieces;
    std::wstring piece;
    auto separator = [](wchar_t c) {
        return c == L' ' || c == L';' || c == L'=' || c == L'\'' || c == L'"' || c == L'\t' || c == L'\r' ||
               c == L'\n' || c == L'\f' || c == L'&';
    };
    for (wchar_t c : content) {
        if (separator(c)) {
            // An escaped quote is cut at '&' and ';' and leaves "quot", which would otherwise
            // stand between "charset" and its label.
            if (!piece.empty() && piece != L"quot" && piece != L"QUOT")
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty() && piece != L"quot" && piece != L"QUOT")
        pieces.push_back(piece);

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] == L"charset") {
            if (i + 1 == pieces.size())
                return {};
            return get_encoding_from_string_label(pieces[i + 1]);
        }
    }
    return {};
}

// Returns true when no encoding was found and false when there is one. A charset taken from
// content counts only together with http-equiv=content-type or a charset attribute.
bool read_from_meta_custom(std::string_view& bytes, std::wstring& encoding)
{
    skip_tag_name(bytes);
    bool got_pragma = false;
    bool got_charset_attribute = false;
    std::wstring charset;
    std::wstring name, value;
    while (get_an_attribute(bytes, name, value)) {
        if (equals_ignoring_ascii_case(name, L"http-equiv")) {
            if (equals_ignoring_ascii_case(trim_wide(value), L"content-type"))
                got_pragma = true;
        } else if (equals_ignoring_ascii_case(name, L"content")) {
            if (charset.empty())
                charset = extract_character_encoding_from_meta_element(value);
            if (got_pragma)
                break;
        } else if (equals_ignoring_ascii_case(name, L"charset")) {
            // A recognised charset attribute replaces what content gave; an unknown label leaves
            // it as it was.
            if (auto found = get_encoding(value))
                charset = *found;
            got_charset_attribute = true;
        }
    }
    encoding.clear();
    if (got_charset_attribute || got_pragma) {
        encoding = charset;
        // The declaration was found by reading single bytes as ASCII, so the page cannot be in
        // UTF-16; UTF-8 is taken instead.
        if (starts_with_ascii_ci(encoding, L"utf-16"))
            encoding = L"utf-8";
    }
    return encoding.empty();
}

// Uses the same result as read_from_meta_custom(), true for nothing found, but keeps only the
// first attribute of each name, reads on to the end of the tag and also asks whether the factory
// supports the encoding.
bool read_from_meta(const std::shared_ptr<localization::factory>& factory, std::string_view& bytes,
                    std::wstring& encoding)
{
    skip_tag_name(bytes);
    std::vector<std::wstring> seen;
    bool got_pragma = false;
    bool need_pragma = false;
    bool have_need_pragma = false; // the standard's "null" state of need-pragma
    std::optional<std::wstring> charset;
    std::wstring name, value;
    while (get_an_attribute(bytes, name, value)) {
        bool repeated = false;
        for (const auto& s : seen)
            repeated = repeated || s == name;
        if (repeated)
            continue;
        seen.push_back(name);
        if (equals_ignoring_ascii_case(name, L"http-equiv")) {
            if (equals_ignoring_ascii_case(value, L"content-type"))
                got_pragma = true;
        } else if (equals_ignoring_ascii_case(name, L"content")) {
            auto extracted = extract_character_encoding_from_meta_element(value);
            // need_pragma records that this charset came from content and so depends on
            // http-equiv; a charset attribute clears it.
            if (!extracted.empty() && !charset) {
                charset = extracted;
                need_pragma = true;
                have_need_pragma = true;
            }
        } else if (equals_ignoring_ascii_case(name, L"charset")) {
            if (auto found = get_encoding(value))
                charset = *found;
            else
                charset.reset();
            need_pragma = false;
            have_need_pragma = true;
        }
    }
    encoding.clear();
    if (!have_need_pragma || (need_pragma && !got_pragma) || !charset)
        return true;
    std::wstring result = *charset;
    if (starts_with_ascii_ci(result, L"utf-16"))
        result = L"utf-8";
    if (!is_supported_encoding(factory, result))
        return true;
    encoding = result;
    return encoding.empty();
}

// True asks the caller to go on, false to stop. Comments and tags are left standing on their
// closing '>', because prescan_byte_stream() steps one byte further. Stopping with an empty
// encoding means that a comment was not closed within the bytes.
bool analyse_byte_stream(std::string_view& bytes, std::wstring& encoding)
{
    if (starts_with_comment(bytes)) {
        // Searching from the very start lets "<!-->" close itself.
        const auto close = bytes.find("-->");
        if (close == std::string_view::npos)
            return false;
        // For "<!-- a -->" the match is at 7, and two more bytes lead to the '>' at 9.
        bytes.remove_prefix(close + 2);
        return true;
    }
    if (starts_with_meta(bytes)) {
        std::wstring found;
        if (!read_from_meta_custom(bytes, found)) {
            encoding = found;
            return false;
        }
        return true;
    }
    if (starts_with_token(bytes)) {
        bytes.remove_prefix(1);
        while (!bytes.empty() && !is_space_byte(bytes.front()) && bytes.front() != '>')
            bytes.remove_prefix(1);
        if (bytes.empty())
            return true;
        std::wstring name, value;
        // Attributes are read and thrown away so that a "<meta" inside a quoted value is not taken
        // for an element.
        while (get_an_attribute(bytes, name, value)) {
        }
        return true;
    }
    if (starts_with_bogus_comment(bytes)) {
        const auto close = bytes.find('>');
        if (close == std::string_view::npos)
            return false;
        bytes.remove_prefix(close);
        return true;
    }
    return true;
}

std::wstring prescan_byte_stream(const std::shared_ptr<const std::string>& body)
{
    try {
        if (!body)
            return {};
        const std::string work = body->substr(0, prescan_window);
        std::string_view bytes(work);
        std::wstring encoding;
        while (!bytes.empty()) {
            if (!analyse_byte_stream(bytes, encoding))
                return encoding;
            if (!bytes.empty())
                bytes.remove_prefix(1);
        }
        return {};
    } catch (...) {
        // The prescan is advisory: whatever goes wrong, the next source decides.
        return {};
    }
}

// A byte order mark outranks the given charset, which outranks a declaration inside the page.
// Guessing from the bytes and the default come last, and those two results set the third field to
// true.
character_encoding sniff_character_encoding(const std::shared_ptr<localization::factory>& factory,
                                            const std::string& charset,
                                            const std::shared_ptr<const std::string>& body)
{
    if (!body)
        throw std::runtime_error(
            "sniffer::sniff_character_encoding - cannot sniff character encoding on empty "
            "contents");
    if (auto bom = sniff_bom(body); !bom.name.empty())
        return bom;

    std::wstring label;
    label.reserve(charset.size());
    for (char c : charset)
        label.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    if (auto name = get_encoding_from_string_label(label); is_supported_encoding(factory, name))
        return {name, 0};

    if (auto name = prescan_byte_stream(body); !name.empty())
        return {name, 0};
    if (auto name = autodetect_byte_stream_encoding(body); !name.empty())
        return {name, 0, true};
    return {default_character_encoding(), 0, true};
}

} // namespace protocol
