/*
 * Works through the page token by token: character tokens and chosen attributes feed `texts` for
 * the later text checks, and start tags whose id or class matches an enabled list are rewritten so
 * that the element is hidden. adapt returns true only for a rewritten tag. Each start tag sets
 * in_script and in_style, which decide whether the character tokens after it are collected, so
 * tokens have to arrive in document order. Matches pile up in `matches`, and eof lists their rules
 * in an HTML comment.
 */
#include "response/token_scanner.h"

#include "adblock/tlds.h"
#include "textutil/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace br {

namespace {

using protocol::html::attribute;
using protocol::html::token;
using protocol::html::token_type;

// ASCII only: a no-break space (U+00A0) counts as part of a word.
bool html_space(char16_t c)
{
    return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' ';
}

bool link_separator(char16_t c)
{
    switch (c) {
    case u'%':
    case u'&':
    case u',':
    case u'-':
    case u'.':
    case u'/':
    case u':':
    case u';':
    case u'=':
    case u'?':
    case u'_':
        return true;
    default:
        return false;
    }
}

// One byte per unit (the low eight bits), ASCII letters lowered.
std::string narrow_lower(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        auto b = static_cast<char>(static_cast<unsigned char>(c & 0xFF));
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<char>(b - 'A' + 'a');
        }
        out.push_back(b);
    }
    return out;
}

std::string narrow(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
    }
    return out;
}

void append_ascii(std::u16string& out, std::string_view text)
{
    for (char c : text) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
}

std::u16string from_utf8(std::string_view text)
{
    std::u16string out;
    textutil::append_utf8_as_utf16(text.data(), text.size(), out);
    return out;
}

} // namespace

bool mangled_attribute::operator()(const attribute& a) const
{
    // The style always goes because hide_token adds its own; id and class go only where their
    // mangling is switched on.
    return a.name == c_style || (mangle_id && a.name == c_id) || (mangle_class && a.name == c_class);
}

// Appends the source with each run of separators turned into one space and none kept at its end.
// If `out` holds "x", the source " a  b " gives "x a b", but "a" gives "xa", as the join needs a
// separator in the source. The source must not point into `out`, which is resized here.
void get_textual_payload(std::u16string_view source, std::u16string& out, bool split_links)
{
    // The separators are ASCII: one table look for those, one compare for the rest.
    static const auto table = [] {
        std::array<std::uint8_t, 128> t{};
        for (char16_t c = 0; c < 128; ++c) {
            // Bit 1 marks white space and bit 2 a link separator. `kinds` below picks 1 or 3, so
            // "/free-pics?id=7" becomes "free pics id 7" only with split_links.
            t[c] = static_cast<std::uint8_t>((html_space(c) ? 1 : 0) | (link_separator(c) ? 2 : 0));
        }
        return t;
    }();
    const std::uint8_t kinds = split_links ? 3 : 1;
    // The text only shrinks, apart from the one space that may join it to
    // what `out` holds, so it is written through a pointer and cut to size.
    const std::size_t start = out.size();
    const std::size_t n = source.size();
    bool pending_space = start != 0;
    bool seen_separator = false;
    // A space is written only after a separator that was itself left out, so q never gets ahead of
    // start + i and the writes stay inside the buffer.
    out.resize(start + n + 2);
    char16_t* q = out.data() + start;
    const char16_t* p = source.data();
    std::size_t i = 0;
    while (i < n) {
#ifdef __SSE2__
        // Prose: eight units with single spaces between words and none at
        // their end come out as they are.
        if (!split_links && i + 8 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const int spaces = _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_set1_epi16(' ')));
            const int others =
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('\t')),
                                                            _mm_cmpeq_epi16(v, _mm_set1_epi16('\n'))),
                                               _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('\f')),
                                                            _mm_cmpeq_epi16(v, _mm_set1_epi16('\r')))));
            const bool first_space = (spaces & 3) != 0;
            // The masks hold two bits a unit. "ab cd ef" gives 0xC30: shifted by two it does not
            // overlap itself, so no two spaces touch, and the top two bits are clear, so it ends
            // in a word. A leading space will do only if text precedes it and the unit before was
            // no separator.
            if (others == 0 && (spaces & (spaces >> 2)) == 0 && (spaces & 0xC000) == 0 &&
                (first_space ? !seen_separator && pending_space : true)) {
                if (!first_space && seen_separator && pending_space) {
                    *q++ = u' ';
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
                q += 8;
                i += 8;
                // The block ended in a word character, so this is the state the scalar loop would
                // have left.
                seen_separator = false;
                pending_space = true;
                continue;
            }
        }
#endif
        // Word ends come every few units and defeat branch prediction, so
        // each unit is written without a branch and kept or overwritten.
        const std::size_t block_end = std::min(n, i + 8);
        for (; i < block_end; ++i) {
            const char16_t c = p[i];
            const bool separator = c < 128 && (table[c & 127] & kinds) != 0;
            *q = u' ';
            // The space stays only if q moves past it; otherwise the next store overwrites it. A
            // dropped separator leaves q in place, so in "a  b" both spaces fall on one slot, and
            // a single space is kept when b arrives.
            q += !separator && seen_separator && pending_space;
            *q = c;
            q += !separator;
            pending_space = pending_space || !separator;
            seen_separator = separator;
        }
    }
    out.resize(static_cast<std::size_t>(q - out.data()));
}

// Splits at white space and skips empty words: " ad  box " adds "ad" and "box", and a blank value
// adds nothing. Case is kept here and lowered later for the match.
void construct_attributes(std::u16string_view value, std::vector<std::u16string>& words)
{
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && html_space(value[i])) {
            ++i;
        }
        std::size_t j = i;
        while (j < value.size() && !html_space(value[j])) {
            ++j;
        }
        if (j > i) {
            words.emplace_back(value.substr(i, j - i));
        }
        i = j;
    }
}

// Fits a rule into an HTML comment: no > and no two hyphens in a row come through, so it cannot
// end the comment early. "a---b" becomes "a- - -b".
std::u16string comment_safe_text(std::string_view filter)
{
    const std::u16string decoded = from_utf8(filter);
    std::u16string out;
    out.reserve(decoded.size());
    for (char16_t c : decoded) {
        if (c == u'>') {
            out += u"&gt;";
            continue;
        }
        if (c == u'-' && !out.empty() && out.back() == u'-') {
            out.push_back(u' ');
        }
        out.push_back(c);
    }
    return out;
}

void token_scanner::append(std::u16string text)
{
    // Empty pieces are dropped, so `texts` stays empty when nothing was found and do_scan can
    // return at once.
    if (!text.empty()) {
        texts.push_back(std::move(text));
    }
}

bool token_scanner::adapt(token& t)
{
    if (t.type == token_type::start_tag) {
        return adapt_start_tag(t);
    }
    if (t.type == token_type::character && collect_text &&
        ((in_script && scan_javascript) || (!in_script && (!in_style || scan_css)))) {
        adapt_character(t);
    }
    return false;
}

void token_scanner::adapt_character(const token& t)
{
    std::u16string text;
    // For a character token, `name` holds the text itself.
    get_textual_payload(t.name, text, false);
    append(std::move(text));
}

void token_scanner::collect_input_payload(const token& t)
{
    std::u16string value;
    for (const auto& a : t.attributes) {
        if (a.name == c_value) {
            get_textual_payload(a.value, value, false);
        } else if (a.name == c_type) {
            std::u16string type;
            get_textual_payload(a.value, type, false);
            if (type == c_hidden) {
                // A hidden input gives nothing, whichever of value and type comes first, because
                // the value is appended only after the attributes have been read.
                return;
            }
        }
    }
    append(std::move(value));
}

bool token_scanner::adapt_start_tag(token& t)
{
    if (collect_text) {
        if (t.name == c_meta) {
            bool description = false;
            bool keywords = false;
            std::u16string description_text;
            std::u16string keywords_text;
            for (const auto& a : t.attributes) {
                if (a.name == c_name) {
                    if (a.value == c_decription) {
                        description = true;
                    } else if (a.value == c_keywords) {
                        keywords = true;
                    }
                } else if (a.name == c_content) {
                    if (description) {
                        get_textual_payload(a.value, description_text, false);
                    }
                    if (keywords) {
                        get_textual_payload(a.value, keywords_text, false);
                    }
                }
            }
            append(std::move(keywords_text));
            append(std::move(description_text));
        } else if (t.name == c_input) {
            collect_input_payload(t);
        } else {
            for (const auto& a : t.attributes) {
                std::u16string text;
                if (a.name == c_title || a.name == c_alt || a.name == c_value ||
                    a.name == c_data_context_item_title) {
                    get_textual_payload(a.value, text, false);
                } else if (a.name == c_href && scan_links) {
                    get_textual_payload(a.value, text, parse_links);
                }
                append(std::move(text));
            }
        }
    }

    // Set ahead of the early returns, so that a tag without id or class updates the state as well.
    in_script = t.name == c_script || t.name == c_noscript;
    in_style = t.name == c_style;

    std::vector<std::u16string> id_words;
    std::vector<std::u16string> class_words;
    for (const auto& a : t.attributes) {
        if (a.name == c_id) {
            construct_attributes(a.value, id_words);
        } else if (a.name == c_class) {
            construct_attributes(a.value, class_words);
        }
    }
    if (id_words.empty() && class_words.empty()) {
        return false;
    }
    if (!tag_scanner || enabled_kinds.none()) {
        return false;
    }

    zradb::response::html_tag tag;
    tag.name = narrow(t.name);
    for (const auto& w : class_words) {
        tag.classes.push_back(narrow_lower(w));
    }
    for (const auto& w : id_words) {
        tag.ids.push_back(narrow_lower(w));
    }
    zradb::response::document_properties page;
    page.host = page_host;
    zradb::response::additional_info info;
    zradb::list_kinds matched;
    // Only a result of 1 hides the tag. `info` is kept because eof prints its matched rules.
    if (tag_scanner->scan(enabled_kinds, page, tag, info, matched) == 1) {
        matches.push_back(std::move(info));
        return hide_token(t);
    }
    return false;
}

bool token_scanner::hide_token(token& t) const
{
    // Noted before the erase takes the attributes away. With mangle_id on, an id of "ad1" is
    // replaced by c_mangled, while an empty id is removed and not put back.
    bool had_id = false;
    bool had_class = false;
    for (const auto& a : t.attributes) {
        had_id = had_id || (a.name == c_id && !a.value.empty());
        had_class = had_class || (a.name == c_class && !a.value.empty());
    }
    std::erase_if(t.attributes, mangled_attribute{mangle_id, mangle_class});
    t.attributes.push_back({std::u16string(c_style), std::u16string(c_display_none)});
    if (mangle_id && had_id) {
        t.attributes.push_back({std::u16string(c_id), std::u16string(c_mangled)});
    }
    if (mangle_class && had_class) {
        t.attributes.push_back({std::u16string(c_class), std::u16string(c_mangled)});
    }
    return true;
}

void token_scanner::eof(std::u16string& out)
{
    if (matches.empty()) {
        return;
    }
    // Whatever `out` held is replaced, but only when some tag matched; otherwise it is left as it
    // came.
    out.clear();
    append_ascii(out, "\r\n<!--\r\n\r\nThis HTML was scanned by Halvetra, matched filters:\r\n\r\n");
    for (const auto& match : matches) {
        for (const auto& filter : match.matched_rules) {
            out.push_back(u'\t');
            out += comment_safe_text(filter);
            append_ascii(out, "\r\n");
        }
    }
    append_ascii(out, "\r\n-->\r\n");
}

} // namespace br
