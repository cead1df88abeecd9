/*
 * Splits a page into tags, character runs, comments, DOCTYPEs and an end marker with a state
 * machine. The input is either UTF-16 units or the page's own bytes, and the state functions are
 * templates over that unit, so both follow the same rules. next() gets tokens from read_token()
 * and joins neighbouring character tokens; below it run_states() hands control to the function for
 * the current state's group until one reports a complete token. The state, the input position, the
 * temporary buffer and the last start tag carry over between calls, so tokens come in page order.
 */
#include "html/tokenizer.h"

#include "byte_text.h"

#include <array>
#include <stdexcept>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace protocol::html {

namespace {

// Lies outside the range of a char16_t, so it cannot be mistaken for a unit of the page. This is
// why the readers return a 32-bit signed value.
constexpr std::int32_t end_of_input = -1;

using st = tokenizer::state;

bool is_white(std::int32_t c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == ' ';
}
bool is_upper(std::int32_t c)
{
    return c >= 'A' && c <= 'Z';
}
bool is_lower(std::int32_t c)
{
    return c >= 'a' && c <= 'z';
}
bool is_alpha(std::int32_t c)
{
    return is_upper(c) || is_lower(c);
}
char16_t lower(std::int32_t c)
{
    // Callers have ruled out end_of_input before they get here; the cast would turn it into the
    // unit 0xFFFF.
    return static_cast<char16_t>(is_upper(c) ? c + 0x20 : c);
}

// Units a state must look at one by one: markup characters, CR (read as LF)
// and everything the reader refuses. The fast loops below copy runs of the
// other units in one go.
enum : std::uint8_t {
    // Each class is one bit, so a set of stops is an OR of classes and a unit can carry several:
    // '>' has k_gt and k_tag, 32 + 64 = 96, and ends both kinds of run.
    k_lt = 1,     // '<'
    k_amp = 2,    // '&'
    k_dquote = 4, // '"'
    k_squote = 8, // '\''
    k_dash = 16,  // '-'
    k_gt = 32,    // '>'
    k_tag = 64,   // white space, '/', '>', upper case: ends or changes a tag or attribute name
    k_slow = 128, // CR, U+0000, control units
};

using class_table = std::array<std::uint8_t, 256>;

// `checked`: the table for pages known to hold no unit the reader refuses
// (pages read as their own bytes, where 0x80 to 0xFF are bytes of text), so
// that only CR needs a look of its own.
constexpr class_table make_classes(bool checked)
{
    class_table t{};
    if (!checked) {
        for (int c = 0; c < 0x20; ++c)
            t[c] = k_slow;
        for (int c = 0x7F; c <= 0x9F; ++c)
            t[c] = k_slow;
    }
    // These assignments have to follow the loops above: they overwrite k_slow for TAB, LF and FF,
    // which the reader accepts. CR keeps the bit in both tables, because a copied run would carry
    // it over without turning it into LF.
    t['\t'] = k_tag;
    t['\n'] = k_tag;
    t['\f'] = k_tag;
    t['\r'] = k_slow | k_tag;
    t[' '] = k_tag;
    t['/'] = k_tag;
    t['<'] = k_lt | k_tag; // '<' is appended to names; flagged so name loops stop for simplicity
    t['&'] = k_amp;
    t['"'] = k_dquote | k_tag;
    t['\''] = k_squote | k_tag;
    t['='] = k_tag;
    t['-'] = k_dash;
    t['>'] = k_gt | k_tag;
    // Upper case stops a name run so that the letter goes through lower() on its own.
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = k_tag;
    return t;
}

// candidate_run() tells the two tables apart by address, so these objects themselves have to be
// passed around. A copy of checked_classes would be treated as the table for unchecked pages.
constexpr class_table classes = make_classes(false);
constexpr class_table checked_classes = make_classes(true);

// Whether the unit ends a run: a `stop` class or a unit the reader must look at.
inline bool stops_run(char16_t c, std::uint8_t mask, const class_table& classes)
{
    if (c < 0x100)
        return (classes[c] & mask) != 0;
    // No markup character lies above 0xFF, so here only the non-characters end a run: U+FDD0 to
    // U+FDEF, 0xFFFE and 0xFFFF. Surrogates pass like other text, one unit at a time, without a
    // check that they form pairs.
    return c >= 0xFDD0 && (c <= 0xFDEF || c >= 0xFFFE);
}

#ifdef __SSE2__
// Runs of text are looked at sixteen bytes at a time (eight UTF-16 units, or
// sixteen of a page's own bytes) for the units that may stop them: the markup
// characters of `stop` and CR, and on a page that was not checked also every
// unit the reader may refuse (below the space, DEL to U+009F, from U+FDD0),
// of which TAB, LF, FF and most of the rest are let through one by one. A
// page's own bytes were always checked. Runs of tag and attribute names stop
// at many more characters and are short: the table reads those.
template <std::uint8_t stop, typename unit>
inline std::uint64_t next_candidate(const unit* text, std::uint64_t q, std::uint64_t size, bool checked)
{
    // Returns the index of the first unit that might end the run, or the point from which a whole
    // block no longer fits. The answer is only a candidate: on an unchecked page the ranges below
    // also catch units that are allowed, and candidate_run() sorts those out with the table.
    constexpr bool wide = sizeof(unit) == 2;
    const auto splat = [](char c) { return wide ? _mm_set1_epi16(c) : _mm_set1_epi8(c); };
    const auto equal = [](__m128i a, __m128i b) {
        return wide ? _mm_cmpeq_epi16(a, b) : _mm_cmpeq_epi8(a, b);
    };
    // Only the markers of `stop` are compared: a text state's run looks for
    // two or three characters, not all seven.
    const auto hits = [&](__m128i v) {
        // CR is compared whatever the stop set is, since it has to reach the reader to become LF.
        __m128i hit = equal(v, splat('\r'));
        if constexpr ((stop & k_lt) != 0)
            hit = _mm_or_si128(hit, equal(v, splat('<')));
        if constexpr ((stop & k_amp) != 0)
            hit = _mm_or_si128(hit, equal(v, splat('&')));
        if constexpr ((stop & k_dquote) != 0)
            hit = _mm_or_si128(hit, equal(v, splat('"')));
        if constexpr ((stop & k_squote) != 0)
            hit = _mm_or_si128(hit, equal(v, splat('\'')));
        if constexpr ((stop & k_dash) != 0)
            hit = _mm_or_si128(hit, equal(v, splat('-')));
        if constexpr ((stop & k_gt) != 0)
            hit = _mm_or_si128(hit, equal(v, splat('>')));
        if constexpr (wide) {
            if (!checked) {
                // Unsigned ranges by saturating subtraction: below 0x20, 0x7F
                // to 0x9F, and not below 0xFDD0.
                const __m128i zero = _mm_setzero_si128();
                // Subtracting 0x1F with saturation leaves zero exactly for units up to 0x1F: LF,
                // 0x0A, gives 0 and is a hit, while 'A', 0x41, gives 0x22 and is not. SSE2 has no
                // unsigned comparison of 16-bit lanes, hence the detour.
                const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x1F)), zero);
                // The first subtraction wraps and moves the range to start at zero, the second
                // saturates: 0x9F becomes 0x20 and then 0, a hit; 0xA0 becomes 0x21 and then 1;
                // 'A' wraps to 0xFFC2 and stays far from zero.
                const __m128i c1 = _mm_cmpeq_epi16(
                    _mm_subs_epu16(_mm_sub_epi16(v, _mm_set1_epi16(0x7F)), _mm_set1_epi16(0x20)), zero);
                // This mask marks the units up to 0xFDCF, the ones that are not wanted; the andnot
                // below inverts it, so that units from 0xFDD0 up become hits.
                const __m128i high =
                    _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(static_cast<short>(0xFDCF))), zero);
                hit = _mm_or_si128(
                    hit, _mm_or_si128(_mm_or_si128(low, c1), _mm_andnot_si128(high, _mm_set1_epi16(-1))));
            }
        }
        // The mask has one bit for each byte, so a 16-bit unit that hits sets two neighbouring
        // bits. The callers divide the bit number by the unit size for that reason.
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    constexpr std::uint64_t step = 16 / sizeof(unit);
    // Two blocks a round while both fit: runs of prose are hundreds of units long.
    for (; q + 2 * step <= size; q += 2 * step) {
        const unsigned first = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q)));
        const unsigned second = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q + step)));
        if ((first | second) != 0) {
            // The second block's bits go above the first's, so the lowest set bit is the earliest
            // hit. With 16-bit units a hit on the third unit of the second block sets bit 16 + 4 =
            // 20, and 20 / 2 = 10 is its distance from q.
            const unsigned bits = first | (second << 16);
            return q + static_cast<unsigned>(__builtin_ctz(bits)) / unsigned{sizeof(unit)};
        }
    }
    for (; q + step <= size; q += step) {
        if (const unsigned bits = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q))))
            return q + static_cast<unsigned>(__builtin_ctz(bits)) / unsigned{sizeof(unit)};
    }
    return q;
}

// The scan of one `stop` set, up to the first unit that ends the run or the
// last block.
template <std::uint8_t stop, typename unit>
inline std::uint64_t candidate_run(const unit* text, std::uint64_t q, std::uint64_t size,
                                   const class_table& classes)
{
    const bool checked = &classes == &checked_classes;
    for (;;) {
        q = next_candidate<stop>(text, q, size, checked);
        // The order of the two tests matters: q may equal size, and the first test then returns
        // before text[q] is read. Within the last partial block q is returned without asking the
        // table, because plain_run() goes on from there unit by unit and checks each one itself.
        if (q + 16 / sizeof(unit) > size || stops_run(text[q], stop | k_slow, classes))
            return q;
        // A false alarm, such as a TAB on an unchecked page: it is below 0x20 but has no k_slow
        // bit. The scan starts again just behind it.
        ++q;
    }
}
#endif

// Length of the run from `p` of units that carry none of the `stop` classes
// and that the reader would pass unchanged.
template <typename unit>
inline std::uint64_t plain_run(const unit* text, std::uint64_t p, std::uint64_t size, std::uint8_t stop,
                               const class_table& classes)
{
    const std::uint8_t mask = stop | k_slow;
    std::uint64_t q = p;
#ifdef __SSE2__
    // The vector scan needs its stop set as a template argument, so the sets used by the states
    // are listed here. A set that is not listed still gives the right length, only through the
    // table loop below, one unit at a time.
    switch (stop) {
    case k_lt | k_amp:
        q = candidate_run<k_lt | k_amp>(text, q, size, classes);
        break;
    case k_lt:
        q = candidate_run<k_lt>(text, q, size, classes);
        break;
    case 0:
        q = candidate_run<0>(text, q, size, classes);
        break;
    case k_dquote | k_amp:
        q = candidate_run<k_dquote | k_amp>(text, q, size, classes);
        break;
    case k_squote | k_amp:
        q = candidate_run<k_squote | k_amp>(text, q, size, classes);
        break;
    case k_lt | k_dash:
        q = candidate_run<k_lt | k_dash>(text, q, size, classes);
        break;
    case k_dash:
        q = candidate_run<k_dash>(text, q, size, classes);
        break;
    default:
        // Tag and attribute names stop at many more characters and are
        // short: the table below reads them.
        break;
    }
#endif
    // Starts wherever the vector scan gave up, so it covers the tail of the text and tests once
    // more the unit that stopped the scan. Without SSE2 it does all the work.
    while (q < size && !stops_run(text[q], mask, classes))
        ++q;
    // Zero means that the first unit already needs a look of its own or that the text is used up;
    // the states then read one unit.
    return q - p;
}

// Raised for a NUL that has more text behind it. As the very last unit it counts as the end of the
// input in read_unit() and raises nothing.
[[noreturn]] void fail_nul()
{
    throw std::runtime_error("html::input - U+0000 is found embedded in the stream, parsing canceled");
}

[[noreturn]] void fail_control()
{
    throw std::runtime_error("html::input - unicode control character or non-character found embedded in the "
                             "stream, parsing canceled");
}

// Applies the reader's rules to one unit at position `pos` of `text`.
[[gnu::always_inline]] inline std::int32_t read_unit(const char16_t* text, std::uint64_t& pos,
                                                     std::uint64_t size)
{
    // The position does not move at the end, so further reads give end_of_input again. reconsume()
    // relies on this and does not step back for it.
    if (pos >= size)
        return end_of_input;
    const char16_t c = text[pos++];
    // Printable ASCII is let through first, so that most units of an ordinary page skip the tests
    // below.
    if (c >= 0x20 && c < 0x7F)
        return c;
    if (c == 0) {
        if (pos == size)
            return end_of_input;
        fail_nul();
    }
    if (c == '\t' || c == '\n' || c == '\f')
        return c;
    // One unit is read and one is returned, so each successful read moves the position by exactly
    // one. That is what lets reconsume() undo a read by stepping back one place.
    if (c == '\r')
        return '\n';
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || c >= 0xFFFE)
        fail_control();
    return c;
}

// The reader over a page known to hold no unit it refuses.
template <typename unit>
[[gnu::always_inline]] inline std::int32_t read_checked_unit(const unit* text, std::uint64_t& pos,
                                                             std::uint64_t size)
{
    // Refuses nothing, which is right only for pages whose units were screened beforehand; CR is
    // still turned into LF, as in read_unit().
    if (pos >= size)
        return end_of_input;
    const char16_t c = text[pos++];
    return c == '\r' ? '\n' : c;
}

// Appends to the name, which serves as the text of a character token. Several calls within one
// parse therefore build one token, as for the '<' and the letter behind it in escaped script data.
void emit_character(token& t, std::int32_t c)
{
    t.type = token_type::character;
    t.name.push_back(static_cast<char16_t>(c));
}

void emit_text(token& t, std::u16string_view s)
{
    // An empty string is allowed and makes a character token without text, which still covers a
    // range of the source.
    t.type = token_type::character;
    t.name.append(s);
}

// Emits the run of plain text at `position` that no character in `stop`
// ends as one character token; false when there is none.
// Units of the page appended to a token text: a page's own bytes one unit
// each, decoded when the token is handed out.
inline void append_units(std::u16string& to, const char16_t* units, std::uint64_t n)
{
    to.append(units, n);
}

inline void append_units(std::u16string& to, const unsigned char* units, std::uint64_t n)
{
    // The bytes are widened with zeros and not interpreted: byte 0xE9 becomes unit 0x00E9 whatever
    // the page's encoding is, and decode_texts() gives it its meaning later. The string is resized
    // first because the stores below write straight into it.
    const std::size_t at = to.size();
    to.resize(at + n);
    char16_t* q = to.data() + at;
    std::uint64_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        // Interleaving with zero puts each byte in the low half of a 16-bit lane; the low and the
        // high eight bytes of the block fill two stores of eight units each.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    for (; i < n; ++i)
        q[i] = units[i];
}

// `keep`: whether the run is written to the token's text.
template <typename unit>
[[gnu::always_inline]] inline bool emit_plain_run(token& t, const unit* text, std::uint64_t& position,
                                                  std::uint64_t size, std::uint8_t stop,
                                                  const class_table& classes, bool keep)
{
    // The position moves even when the text is not kept, so the token's source range is the same
    // either way. With an empty run neither the token nor the position is touched, and the caller
    // reads a single unit.
    if (const auto n = plain_run(text, position, size, stop, classes)) {
        t.type = token_type::character;
        if (keep)
            append_units(t.name, text + position, n);
        position += n;
        return true;
    }
    return false;
}

void start_tag_token(token& t, token_type type, std::int32_t c)
{
    // Replaces the name instead of appending, so the token holds just this first letter. The tag
    // name states add the rest.
    t.type = type;
    t.name.assign(1, lower(c));
}

void new_attribute(token& t, std::int32_t c)
{
    t.attributes.emplace_back();
    t.attributes.back().name.assign(1, lower(c));
}

// Of attributes with the same name the first counts, as in browsers; the
// others are left out of the token.
void drop_repeated_attributes(token& t)
{
    auto& list = t.attributes;
    // Names were lower-cased as they were read, so a plain comparison suffices: of ID, class and
    // id the third is dropped. After an erase i stays put, because the next attribute has moved
    // into its place.
    for (std::size_t i = 1; i < list.size();) {
        bool repeated = false;
        for (std::size_t j = 0; j < i && !repeated; ++j)
            repeated = list[j].name == list[i].name;
        if (repeated)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
}

void new_doctype(token& t)
{
    t.type = token_type::doctype;
}

// End of input inside a tag or DOCTYPE-less construct: the unfinished token
// is dropped and the record becomes the eof token.
void make_eof(token& t)
{
    // Only the token is reset here; the callers have already set the state to data. read_token()
    // fills in the range afterwards, so the eof token's range still covers the source of the tag
    // that was dropped.
    t.clear();
    t.type = token_type::eof;
}

} // namespace

// Starts out on the UTF-16 buffer with the strict table. An input with a decoder switches to the
// page's bytes instead, and size_ then counts bytes; the position in the input is taken as an
// index into whichever of the two is being read.
tokenizer::tokenizer(std::shared_ptr<input> in) : input_(std::move(in)), classes_(&classes)
{
    if (input_ && input_->buffer) {
        text_ = input_->buffer->data();
        size_ = input_->buffer->size();
    }
    if (input_ && input_->decoder) {
        // Unsigned bytes are needed here: they index the class tables, and 0x80 to 0xFF have to
        // come out as 128 to 255.
        bytes_ = reinterpret_cast<const unsigned char*>(input_->bytes.data());
        size_ = input_->bytes.size();
        // Having a decoder is taken as the sign that the page was screened for refused units. From
        // here on the reader and the table let control units through, so an input must not carry a
        // decoder without that screening.
        checked_ = true;
        // An ASCII page needs no decoding, since its bytes widened to 16 bits are already the
        // right UTF-16 units.
        decoding_ = !input_->decoder->ascii;
        classes_ = &checked_classes;
    }
}

// Specialised for each unit type, so that a state template gets the matching pointer from
// units<unit>() at compile time.
template <>
const char16_t* tokenizer::units<char16_t>() const
{
    return text_;
}

template <>
const unsigned char* tokenizer::units<unsigned char>() const
{
    return bytes_;
}

// For UTF-16 the reader depends on checked_, decided at run time; bytes go straight to the checked
// reader. Both work on the position inside the input, so other users of that input see it move.
template <typename unit>
[[gnu::always_inline]] inline std::int32_t tokenizer::read()
{
    if constexpr (std::is_same_v<unit, char16_t>)
        return checked_ ? read_checked_unit(text_, input_->position, size_)
                        : read_unit(text_, input_->position, size_);
    else
        return read_checked_unit(bytes_, input_->position, size_);
}

// The public lookahead reads UTF-16 input; within the tokenizer the page's
// own units are read the same way.
template <typename unit>
bool tokenizer::match_lookahead(std::int32_t first, const char16_t* keyword, bool ignore_case)
{
    if constexpr (std::is_same_v<unit, char16_t>) {
        return try_to_match_lookahead_string(first, *input_, keyword, ignore_case);
    } else {
        auto fold = [ignore_case](std::int32_t c) -> std::int32_t { return ignore_case ? lower(c) : c; };
        // The first unit has been read by the caller and is only compared here. Reading starts
        // with the second keyword unit: for "<!DOCTYPE" the call gets 'D', reads "OCTYPE" and
        // leaves the position behind the 'E'.
        if (first == end_of_input || fold(first) != fold(keyword[0]))
            return false;
        const std::uint64_t start = input_->position;
        for (const char16_t* k = keyword + 1; *k; ++k) {
            std::int32_t c = read_checked_unit(bytes_, input_->position, size_);
            // Zero stands in for the end because it differs from each keyword unit, so a keyword
            // cut off by the end of the page is a mismatch.
            if (c == end_of_input)
                c = 0;
            if (fold(c) != fold(*k)) {
                // Putting the position back lets the caller try another keyword with the same
                // first unit.
                input_->position = start;
                return false;
            }
        }
        return true;
    }
}

// Undoes the last read so that the next state sees the unit again. The end of the input is left
// out because reading it did not consume a unit; stepping back there would repeat the last one. A
// CR put back is read as LF once more.
void tokenizer::reconsume(std::int32_t c)
{
    if (c != end_of_input && input_->position > 0)
        --input_->position;
}

void tokenizer::assert_only_one_non_character_token_present(const std::vector<token>& tokens)
{
#ifdef NDEBUG
    (void)tokens;
    // In a build with NDEBUG the call itself is the error. In other builds two or more tokens that
    // are not character tokens make it throw.
    throw std::runtime_error(
        "tokenizer::assert_only_one_non_character_token_present - this function should be "
        "called in _DEBUG mode only");
#else
    std::size_t others = 0;
    for (const auto& t : tokens)
        if (t.type != token_type::character)
            ++others;
    if (others > 1)
        throw std::runtime_error("tokenizer::assert_only_one_non_character_token_present - more than one "
                                 "non-character token");
#endif
}

bool tokenizer::try_to_match_lookahead_string(std::int32_t first, input& in, const char16_t* keyword,
                                              bool ignore_case)
{
    auto fold = [ignore_case](std::int32_t c) -> std::int32_t { return ignore_case ? lower(c) : c; };
    if (first == end_of_input || fold(first) != fold(keyword[0]))
        return false;
    // Without a buffer the size is 0, so the first read reports the end and the null pointer is
    // not followed.
    const char16_t* text = in.buffer ? in.buffer->data() : nullptr;
    const std::uint64_t size = in.buffer ? in.buffer->size() : 0;
    std::uint64_t read_count = 0;
    for (const char16_t* k = keyword + 1; *k; ++k) {
        const std::uint64_t before = in.position;
        std::int32_t c =
            in.decoder ? read_checked_unit(text, in.position, size) : read_unit(text, in.position, size);
        // The difference is added up instead of one for each loop, since a read at the end does
        // not move the position. On a mismatch exactly the units consumed here are given back, and
        // the first unit stays with the caller.
        read_count += in.position - before;
        if (c == end_of_input)
            c = 0;
        if (fold(c) != fold(*k)) {
            in.position -= read_count;
            return false;
        }
    }
    return true;
}

// Turns a half-read end tag back into text. The letters come from the temporary buffer, which kept
// them as written, while the token's name is already in lower case: "</Bold" inside a title
// becomes the text "</Bold", not "</bold".
void tokenizer::emit_less_than_solidus(token& t, state fallback)
{
    t.clear();
    t.type = token_type::character;
    t.name.assign(u"</");
    t.name.append(temporary_buffer_);
    state_ = fallback;
}

// The end-tag-name states of RCDATA, RAWTEXT and script data: true when a
// token is complete (the tag, or "</" and the buffer as characters).
bool tokenizer::end_tag_name_step(token& t, std::int32_t c, state fallback)
{
    // Tested again for each unit, because the name grows: inside a script "</s" does not fit yet,
    // and "</script" does. Only a fitting name lets white space, '/' or '>' leave the raw text.
    const bool appropriate = t.type == token_type::end_tag && is_appropriate_endtag(t.name);
    if (is_white(c) && appropriate) {
        state_ = st::before_attribute_name;
        return false;
    }
    if (c == '/' && appropriate) {
        state_ = st::self_closing_start_tag;
        return false;
    }
    if (c == '>' && appropriate) {
        state_ = st::data;
        return true;
    }
    // Each letter goes to both places: in lower case to the name that is compared, as written to
    // the buffer that is needed if this turns out to be text.
    if (is_alpha(c)) {
        t.name.push_back(lower(c));
        temporary_buffer_.push_back(static_cast<char16_t>(c));
        return false;
    }
    // Also reached by white space, '/' and '>' after a name that does not fit. For "</b>" inside a
    // script the text "</b" is emitted and the '>' is read again as script data.
    emit_less_than_solidus(t, fallback);
    reconsume(c);
    return true;
}

// The caller's old token is swapped into the tokenizer and becomes the record for a later read.
// What it holds does not matter, as parse_token() clears a record before filling it.
void tokenizer::get_token(token& t)
{
    swap(t, next());
}

// Texts read from a page's bytes become UTF-16 only here, when the token is
// handed out: within the tokenizer a name compares as bytes, as it would as
// characters.
void tokenizer::decode_texts(token& t) const
{
    // A token's texts come from its source bytes only (the names it makes up
    // itself are ASCII), so a token whose source is ASCII is left as it is.
    if (!detail::has_high_byte(input_->bytes.substr(t.begin, t.end - t.begin)))
        return;
    // A name, value or identifier without high bytes is passed along too: the test above is for
    // the token as a whole, not for each text.
    const auto& d = *input_->decoder;
    detail::decode_units(d, t.name);
    for (auto& a : t.attributes) {
        detail::decode_units(d, a.name);
        detail::decode_units(d, a.value);
    }
    detail::decode_units(d, t.public_identifier);
    detail::decode_units(d, t.system_identifier);
    detail::decode_units(d, t.comment);
}

// Each token begins where the one before it ended, since the position carries over and nothing is
// skipped in between. The ranges therefore cover the source without gaps, including units that
// leave no trace in a token's texts.
void tokenizer::read_token(token& t)
{
    const std::uint64_t b = input_->position;
    parse_token(t);
    t.begin = b;
    t.end = input_->position;
    if (t.attributes.size() > 1)
        drop_repeated_attributes(t);
    // Later end tags in raw text are judged against the last start tag. The name is stored before
    // any decoding, so on a byte page both sides of that comparison are plain bytes.
    if (t.type == token_type::start_tag)
        last_start_tag_ = t.name;
}

// A character run is read on into the other record until a token of
// another kind comes, which waits there for the next call.
token& tokenizer::next()
{
    // The token that ended the last character run is already complete in the other record. It is
    // handed out now without reading further.
    if (pending_) {
        pending_ = false;
        std::swap(current_, ahead_);
    } else {
        token& t = *current_;
        read_token(t);
        if (t.type == token_type::character) {
            // Ends at the latest with the eof token. The loop stops at the first token of another
            // kind and reads nothing behind it, so when a start tag is handed out, the text that
            // follows has not been tokenized yet and still depends on the state.
            for (;;) {
                read_token(*ahead_);
                if (ahead_->type != token_type::character) {
                    pending_ = true;
                    break;
                }
                if (keep_text_)
                    t.name.append(ahead_->name);
                // The range grows even when the text is not kept, so the joined token covers its
                // whole source.
                t.end = ahead_->end;
            }
            // Leaves before the decoding step, as there is no text to decode.
            if (!keep_text_) {
                // Single characters were still written one by one: none is kept.
                t.name.clear();
                return t;
            }
        }
    }
    // Done once the run is joined, and for a waiting token only now that it is handed out, so each
    // token is decoded once.
    if (decoding_)
        decode_texts(*current_);
    return *current_;
}

// The text states: runs of text up to the markup that ends them.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::text_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        // No state function moves from data into rcdata, rawtext, script_data or plaintext. That
        // switch has to come from outside, between two tokens, after the start tag that calls for
        // it was handed out.
        case st::data:
        case st::rcdata:
        case st::rawtext:
        case st::script_data:
        case st::plaintext: {
            // '&' ends a run only where a character reference would count, in data and rcdata; in
            // rawtext and script data it is copied along with the text. Plaintext stops for no
            // markup at all.
            const std::uint8_t stop = state_ == st::data || state_ == st::rcdata ? (k_lt | k_amp)
                                      : state_ == st::plaintext                  ? 0
                                                                                 : k_lt;
            if (emit_plain_run(t, text, in.position, size_, stop, *classes_, keep_text_))
                return true;
            const std::int32_t c = read<unit>();
            if (c == end_of_input) {
                // The state is left as it is, so another call finds the end again and gives
                // another eof token.
                t.type = token_type::eof;
                return true;
            }
            if (c == '&' && state_ == st::data) {
                state_ = st::character_reference_in_data;
                continue;
            }
            if (c == '&' && state_ == st::rcdata) {
                state_ = st::character_reference_in_rcdata;
                continue;
            }
            if (c == '<' && state_ != st::plaintext) {
                state_ = state_ == st::data      ? st::tag_open
                         : state_ == st::rcdata  ? st::rcdata_less_than_sign
                         : state_ == st::rawtext ? st::rawtext_less_than_sign
                                                 : st::script_data_less_than_sign;
                continue;
            }
            // After an empty run the unit is a stop character, handled above, or one the reader
            // had to see. Refused units have thrown by now, so what arrives here is a CR turned
            // into LF.
            emit_character(t, c);
            return true;
        }
        case st::character_reference_in_data:
            // References stay as written: the '&' is a character like any other.
            state_ = st::data;
            // The '&' becomes a token of its own and the letters behind it form the next run;
            // next() joins them again, so "a &amp; b" reaches the caller as one text.
            emit_character(t, '&');
            return true;
        case st::character_reference_in_rcdata:
            state_ = st::rcdata;
            emit_character(t, '&');
            return true;
        default:
            return false; // the next state belongs to another group
        }
    }
}

// The tag itself: "<", "</" and the tag name.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::tag_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        case st::tag_open: {
            const std::int32_t c = read<unit>();
            if (c == '!') {
                state_ = st::markup_declaration_open;
            } else if (c == '/') {
                state_ = st::end_tag_open;
            } else if (is_alpha(c)) {
                start_tag_token(t, token_type::start_tag, c);
                state_ = st::tag_name;
            } else if (c == '?') {
                // The '?' is put back so that it becomes part of the comment: the source "<?xml?>"
                // gives a comment with the text "?xml?".
                reconsume(c);
                state_ = st::bogus_comment;
            } else {
                // A '<' that opens nothing is text, as in "a < b". The unit behind it is read
                // again as data, because it may itself be a '<' that starts a tag.
                state_ = st::data;
                emit_character(t, '<');
                reconsume(c);
                return true;
            }
            continue;
        }
        case st::end_tag_open: {
            const std::int32_t c = read<unit>();
            if (is_alpha(c)) {
                start_tag_token(t, token_type::end_tag, c);
                state_ = st::tag_name;
            } else if (c == '>') {
                // "</>" makes no tag; like a CDATA section's end it is a
                // token of no text, so that it stays out of the next token.
                state_ = st::data;
                emit_text(t, {});
                return true;
            } else if (c == end_of_input) {
                state_ = st::data;
                emit_text(t, u"</");
                return true;
            } else {
                // A name must start with a letter, so "</3>" becomes a comment with the text "3".
                reconsume(c);
                state_ = st::bogus_comment;
            }
            continue;
        }
        case st::tag_name: {
            // In "<div" the letters "iv" are copied in one go. In "<DIV" each capital stops the
            // run and is folded below, which gives the same name.
            if (const auto n = plain_run(text, in.position, size_, k_tag, *classes_)) {
                append_units(t.name, text + in.position, n);
                in.position += n;
            }
            const std::int32_t c = read<unit>();
            if (is_white(c)) {
                state_ = st::before_attribute_name;
            } else if (c == '/') {
                state_ = st::self_closing_start_tag;
            } else if (c == '>') {
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                // The state returns to data, where the next read meets the end again.
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                // Besides capitals this takes the other units that carry k_tag without ending the
                // name: quotes, '=' and '<'.
                t.name.push_back(lower(c));
            }
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// Attributes, from the first after the tag name to the tag's '>'.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::attribute_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        case st::before_attribute_name:
        case st::after_attribute_name: {
            // The two states differ only at '='. After a name, as in "a =1", it leads to the
            // value; before any name it is taken as the first character of a new one.
            const bool after = state_ == st::after_attribute_name;
            const std::int32_t c = read<unit>();
            if (is_white(c))
                continue;
            if (c == '/') {
                state_ = st::self_closing_start_tag;
            } else if (c == '=' && after) {
                state_ = st::before_attribute_value;
            } else if (c == '>') {
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                new_attribute(t, c);
                state_ = st::attribute_name;
            }
            continue;
        }
        case st::attribute_name: {
            // The text is appended before the position moves, since its address is computed from
            // the position.
            if (const auto n = plain_run(text, in.position, size_, k_tag, *classes_))
                append_units(t.attributes.back().name, text + in.position, n), in.position += n;
            const std::int32_t c = read<unit>();
            if (is_white(c)) {
                state_ = st::after_attribute_name;
            } else if (c == '/') {
                state_ = st::self_closing_start_tag;
            } else if (c == '=') {
                state_ = st::before_attribute_value;
            } else if (c == '>') {
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                t.attributes.back().name.push_back(lower(c));
            }
            continue;
        }
        case st::before_attribute_value: {
            const std::int32_t c = read<unit>();
            if (is_white(c))
                continue;
            if (c == '"') {
                state_ = st::attribute_value_double_quoted;
            } else if (c == '&') {
                // The '&' is put back so that the unquoted state, which knows how to return from a
                // reference, reads it.
                reconsume(c);
                state_ = st::attribute_value_unquoted;
            } else if (c == '\'') {
                state_ = st::attribute_value_single_quoted;
            } else if (c == '>') {
                // "<a b=>" ends the tag here, and b keeps an empty value.
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                t.attributes.back().value.push_back(static_cast<char16_t>(c));
                state_ = st::attribute_value_unquoted;
            }
            continue;
        }
        case st::attribute_value_double_quoted:
        case st::attribute_value_single_quoted: {
            const bool dq = state_ == st::attribute_value_double_quoted;
            const char16_t quote = dq ? u'"' : u'\'';
            auto& value = t.attributes.back().value;
            // '<' and '>' are ordinary text inside quotes and are not in the stop set, so a value
            // such as "a>b" does not end the tag.
            if (const auto n =
                    plain_run(text, in.position, size_, (dq ? k_dquote : k_squote) | k_amp, *classes_))
                append_units(value, text + in.position, n), in.position += n;
            const std::int32_t c = read<unit>();
            if (c == quote) {
                state_ = st::after_attribute_value_quoted;
            } else if (c == '&') {
                // Three value states share the reference state, so the one to come back to is
                // remembered here.
                return_state_ = state_;
                state_ = st::character_reference_in_attribute_value;
            } else if (c == end_of_input) {
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                value.push_back(static_cast<char16_t>(c));
            }
            continue;
        }
        case st::attribute_value_unquoted: {
            const std::int32_t c = read<unit>();
            if (is_white(c)) {
                state_ = st::before_attribute_name;
            } else if (c == '&') {
                return_state_ = state_;
                state_ = st::character_reference_in_attribute_value;
            } else if (c == '>') {
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                // A '/' lands here too and belongs to the value: in "<a href=/x/>" the value is
                // "/x/" and the tag is not marked as self-closing.
                t.attributes.back().value.push_back(static_cast<char16_t>(c));
            }
            continue;
        }
        case st::character_reference_in_attribute_value:
            t.attributes.back().value.push_back(u'&');
            state_ = return_state_;
            continue;
        case st::after_attribute_value_quoted:
        case st::self_closing_start_tag: {
            // Both states expect the tag to end or a new attribute to begin. The shortcuts for
            // white space and '/' are for the state after a quoted value; after a '/' the same
            // units take the last branch, where before_attribute_name reads them again.
            const bool closing = state_ == st::self_closing_start_tag;
            const std::int32_t c = read<unit>();
            if (!closing && is_white(c)) {
                state_ = st::before_attribute_name;
            } else if (!closing && c == '/') {
                state_ = st::self_closing_start_tag;
            } else if (c == '>') {
                // The flag needs the '/' directly before the '>': "<br/>" sets it, and "<br/ >"
                // does not, because the space has led back to the attributes.
                if (closing)
                    t.self_closing = true;
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                state_ = st::data;
                make_eof(t);
                return true;
            } else {
                // In a="1"b="2" the b arrives here right after the quote. Putting it back makes it
                // the start of the next attribute.
                state_ = st::before_attribute_name;
                reconsume(c);
            }
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// Possible end tags inside RCDATA, RAWTEXT and script data, which only the
// element that opened the text can end.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::raw_end_tag_states(token& t)
{
    for (;;) {
        switch (state_) {
        case st::rcdata_less_than_sign:
        case st::rawtext_less_than_sign: {
            const state text_state = state_ == st::rcdata_less_than_sign ? st::rcdata : st::rawtext;
            const std::int32_t c = read<unit>();
            if (c == '/') {
                // Letters left from an earlier attempt would otherwise show up in the text if this
                // end tag fails.
                temporary_buffer_.clear();
                state_ = text_state == st::rcdata ? st::rcdata_end_tag_open : st::rawtext_end_tag_open;
                continue;
            }
            // The '<' alone is text. The unit behind it is read again in the text state, so in
            // "<</title>" the second '<' can still open the end tag.
            state_ = text_state;
            emit_character(t, '<');
            reconsume(c);
            return true;
        }
        case st::rcdata_end_tag_open:
        case st::rawtext_end_tag_open:
        case st::script_data_end_tag_open:
        case st::script_data_escaped_end_tag_open: {
            const state text_state = state_ == st::rcdata_end_tag_open        ? st::rcdata
                                     : state_ == st::rawtext_end_tag_open     ? st::rawtext
                                     : state_ == st::script_data_end_tag_open ? st::script_data
                                                                              : st::script_data_escaped;
            const std::int32_t c = read<unit>();
            if (is_alpha(c)) {
                start_tag_token(t, token_type::end_tag, c);
                // The buffer was emptied when the '/' was read, so it now holds exactly the
                // letters of this tag as they were written.
                temporary_buffer_.push_back(static_cast<char16_t>(c));
                state_ = text_state == st::rcdata        ? st::rcdata_end_tag_name
                         : text_state == st::rawtext     ? st::rawtext_end_tag_name
                         : text_state == st::script_data ? st::script_data_end_tag_name
                                                         : st::script_data_escaped_end_tag_name;
                continue;
            }
            // Without a letter this is no end tag. Both characters are emitted as text, and the
            // unit that failed is read again.
            state_ = text_state;
            emit_text(t, u"</");
            reconsume(c);
            return true;
        }
        case st::rcdata_end_tag_name:
        case st::rawtext_end_tag_name:
        case st::script_data_end_tag_name:
        case st::script_data_escaped_end_tag_name: {
            const state text_state = state_ == st::rcdata_end_tag_name        ? st::rcdata
                                     : state_ == st::rawtext_end_tag_name     ? st::rawtext
                                     : state_ == st::script_data_end_tag_name ? st::script_data
                                                                              : st::script_data_escaped;
            const std::int32_t c = read<unit>();
            // The text state is passed as the place to fall back to if the name does not fit; a
            // fitting name moves on to the attributes or completes the tag.
            if (end_tag_name_step(t, c, text_state))
                return true;
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// Script data escaped by "<!--": its dashes and possible end tags.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::script_escaped_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        case st::script_data_less_than_sign: {
            const std::int32_t c = read<unit>();
            if (c == '/') {
                temporary_buffer_.clear();
                state_ = st::script_data_end_tag_open;
                continue;
            }
            if (c == '!') {
                // "<!" is certain to be text and is emitted at once. The states that follow only
                // watch whether two dashes come next, and emit those as text too.
                state_ = st::script_data_escape_start;
                emit_text(t, u"<!");
                return true;
            }
            state_ = st::script_data;
            emit_character(t, '<');
            reconsume(c);
            return true;
        }
        case st::script_data_escape_start:
        case st::script_data_escape_start_dash: {
            const std::int32_t c = read<unit>();
            // Two dashes in a row are needed. The second leads straight to the dash-dash state, so
            // in "<!-->" the '>' already ends the escape and the script goes on as plain script
            // data.
            if (c == '-') {
                state_ = state_ == st::script_data_escape_start ? st::script_data_escape_start_dash
                                                                : st::script_data_escaped_dash_dash;
                emit_character(t, '-');
                return true;
            }
            state_ = st::script_data;
            reconsume(c);
            continue;
        }
        case st::script_data_escaped:
        case st::script_data_escaped_dash:
        case st::script_data_escaped_dash_dash: {
            // A run may be copied only in the plain escaped state. It does not stop at '>', so
            // after one or two dashes it would swallow the '>' of "-->" and the end of the escape
            // would be missed. The dash states therefore look at one unit.
            if (state_ == st::script_data_escaped) {
                if (emit_plain_run(t, text, in.position, size_, k_lt | k_dash, *classes_, keep_text_))
                    return true;
            }
            const std::int32_t c = read<unit>();
            // A third or later dash stays in the dash-dash state, so "--->" ends the escape as
            // well.
            if (c == '-') {
                state_ = state_ == st::script_data_escaped ? st::script_data_escaped_dash
                                                           : st::script_data_escaped_dash_dash;
                emit_character(t, '-');
                return true;
            }
            // The '<' is held back here, since it may open the end tag of the script.
            if (c == '<') {
                state_ = st::script_data_escaped_less_than_sign;
                continue;
            }
            if (c == '>' && state_ == st::script_data_escaped_dash_dash) {
                state_ = st::script_data;
                emit_character(t, '>');
                return true;
            }
            if (c == end_of_input) {
                state_ = st::data;
                continue; // end of input is seen again in data
            }
            state_ = st::script_data_escaped;
            emit_character(t, c);
            return true;
        }
        case st::script_data_escaped_less_than_sign: {
            const std::int32_t c = read<unit>();
            if (c == '/') {
                temporary_buffer_.clear();
                state_ = st::script_data_escaped_end_tag_open;
                continue;
            }
            if (is_alpha(c)) {
                // Collects the name in lower case so that "<SCRIPT" counts as "<script". The
                // characters are text whatever the name turns out to be, so they are emitted as
                // they are read, with the letter as it was written.
                temporary_buffer_.assign(1, lower(c));
                state_ = st::script_data_double_escape_start;
                emit_character(t, '<');
                emit_character(t, c);
                return true;
            }
            state_ = st::script_data_escaped;
            emit_character(t, '<');
            reconsume(c);
            return true;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// Script data escaped twice ("<!--<script>"), where "</script>" does not
// end the element.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::script_double_escaped_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        case st::script_data_double_escape_start:
        case st::script_data_double_escape_end: {
            // Entering and leaving mirror each other. In "<!--<script>" the name matches and the
            // double escape begins; a later "</script>" matches again and leads back to the single
            // escape. Another name, such as "<b>", leaves the level of escape as it was.
            const bool starting = state_ == st::script_data_double_escape_start;
            const std::int32_t c = read<unit>();
            if (is_white(c) || c == '/' || c == '>') {
                // Compared only when a unit that can end a name arrives, so "<scripts>" does not
                // count.
                const bool is_script = temporary_buffer_ == u"script";
                if (starting)
                    state_ = is_script ? st::script_data_double_escaped : st::script_data_escaped;
                else
                    state_ = is_script ? st::script_data_escaped : st::script_data_double_escaped;
                emit_character(t, c);
                return true;
            }
            if (is_alpha(c)) {
                temporary_buffer_.push_back(lower(c));
                emit_character(t, c);
                return true;
            }
            // Neither a letter nor the end of a name, such as a digit: the attempt is given up and
            // the unit is read again as ordinary escaped text.
            state_ = starting ? st::script_data_escaped : st::script_data_double_escaped;
            reconsume(c);
            continue;
        }
        case st::script_data_double_escaped:
        case st::script_data_double_escaped_dash:
        case st::script_data_double_escaped_dash_dash: {
            // For the same reason as in the single escape, the run is used only when no dash has
            // just been read.
            if (state_ == st::script_data_double_escaped) {
                if (emit_plain_run(t, text, in.position, size_, k_lt | k_dash, *classes_, keep_text_))
                    return true;
            }
            const std::int32_t c = read<unit>();
            if (c == '-') {
                state_ = state_ == st::script_data_double_escaped ? st::script_data_double_escaped_dash
                                                                  : st::script_data_double_escaped_dash_dash;
                emit_character(t, '-');
                return true;
            }
            // Unlike in the single escape the '<' is emitted at once, because nothing in this
            // state can become a tag.
            if (c == '<') {
                state_ = st::script_data_double_escaped_less_than_sign;
                emit_character(t, '<');
                return true;
            }
            // "-->" leaves both levels of escape together and returns to plain script data.
            if (c == '>' && state_ == st::script_data_double_escaped_dash_dash) {
                state_ = st::script_data;
                emit_character(t, '>');
                return true;
            }
            if (c == end_of_input) {
                state_ = st::data;
                continue;
            }
            state_ = st::script_data_double_escaped;
            emit_character(t, c);
            return true;
        }
        case st::script_data_double_escaped_less_than_sign: {
            const std::int32_t c = read<unit>();
            if (c == '/') {
                // Starts collecting the name behind "</"; the state that compares it with "script"
                // expects to find only those letters in the buffer.
                temporary_buffer_.clear();
                state_ = st::script_data_double_escape_end;
                emit_character(t, '/');
                return true;
            }
            state_ = st::script_data_double_escaped;
            reconsume(c);
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// "<!" and what follows it when it is not a DOCTYPE or a CDATA section: comments
// and bogus comments.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::comment_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        case st::bogus_comment:
            // The unit that led here was put back, so it opens the comment.
            t.type = token_type::comment;
            t.comment.clear();
            state_ = st::bogus_comment_data;
            continue;
        case st::bogus_comment_data: {
            std::uint64_t n = 0;
            // Copies up to the '>' or up to a unit the reader has to see, using the same ranges as
            // stops_run(). A dash does not end it, as a bogus comment closes at the first '>'.
            while (in.position + n < size_ && text[in.position + n] != u'>') {
                const char16_t u = text[in.position + n];
                if (u < 0x100 ? ((*classes_)[u] & k_slow) != 0
                              : (u >= 0xFDD0 && (u <= 0xFDEF || u >= 0xFFFE)))
                    break;
                ++n;
            }
            append_units(t.comment, text + in.position, n);
            in.position += n;
            const std::int32_t c = read<unit>();
            // At the end of the page the comment is still handed out with the text it has; the
            // next call then gives the eof token.
            if (c == '>' || c == end_of_input) {
                state_ = st::data;
                return true;
            }
            // Here too the only unit that can arrive is a CR read as LF.
            t.comment.push_back(static_cast<char16_t>(c));
            continue;
        }
        case st::markup_declaration_open: {
            const std::int32_t c = read<unit>();
            // The keywords are tried in turn with the same first unit; a failed try leaves the
            // position where it was. If none fits, that unit is put back and opens a bogus
            // comment, so "<!x>" gives a comment with the text "x".
            if (match_lookahead<unit>(c, u"--", false)) {
                t.type = token_type::comment;
                t.comment.clear();
                state_ = st::comment_start;
            } else if (match_lookahead<unit>(c, u"doctype", true)) {
                state_ = st::doctype;
            } else if (match_lookahead<unit>(c, u"[CDATA[", false)) {
                state_ = st::cdata_section;
            } else {
                reconsume(c);
                state_ = st::bogus_comment;
            }
            continue;
        }
        case st::comment_start:
        case st::comment_start_dash:
        case st::comment:
        case st::comment_end_dash:
        case st::comment_end:
        case st::comment_end_bang: {
            // Only in the middle of a comment may a run be copied. In the other states the unit
            // read next decides whether the dashes before it belong to the end of the comment.
            if (state_ == st::comment) {
                if (const auto n = plain_run(text, in.position, size_, k_dash, *classes_))
                    append_units(t.comment, text + in.position, n), in.position += n;
            }
            // The branches below set state_, so the state the unit was read in is kept apart.
            const state s = state_;
            const std::int32_t c = read<unit>();
            if (c == end_of_input) {
                state_ = st::data; // the comment so far is emitted; end of input is seen again
                return true;
            }
            switch (s) {
            case st::comment_start:
            case st::comment_start_dash:
                // Dashes and a '>' right after the opening end the comment early: "<!-->" and
                // "<!--->" both give an empty one.
                if (c == '-') {
                    state_ = s == st::comment_start ? st::comment_start_dash : st::comment_end;
                } else if (c == '>') {
                    state_ = st::data;
                    return true;
                } else {
                    // The dash was held back in case the comment ended; as it did not, it goes
                    // into the text first.
                    if (s == st::comment_start_dash)
                        t.comment.push_back(u'-');
                    t.comment.push_back(static_cast<char16_t>(c));
                    state_ = st::comment;
                }
                break;
            case st::comment:
                if (c == '-')
                    state_ = st::comment_end_dash;
                else
                    t.comment.push_back(static_cast<char16_t>(c));
                break;
            case st::comment_end_dash:
                if (c == '-') {
                    state_ = st::comment_end;
                } else {
                    // In "a-b" the dash was held back until the b showed that it is text.
                    t.comment.push_back(u'-');
                    t.comment.push_back(static_cast<char16_t>(c));
                    state_ = st::comment;
                }
                break;
            case st::comment_end:
                if (c == '>') {
                    state_ = st::data;
                    return true;
                } else if (c == '!') {
                    state_ = st::comment_end_bang;
                } else if (c == '-') {
                    // Only the last two dashes can close the comment. A further one pushes the
                    // oldest into the text, so "<!--a--->" gives "a-".
                    t.comment.push_back(u'-');
                } else {
                    t.comment.append(u"--");
                    t.comment.push_back(static_cast<char16_t>(c));
                    state_ = st::comment;
                }
                break;
            default: // comment_end_bang
                if (c == '-') {
                    // "--!" followed by '>' closes a comment as "-->" does. Followed by a dash it
                    // is text, and that dash may be the first of a new end, hence the move to
                    // comment_end_dash.
                    t.comment.append(u"--!");
                    state_ = st::comment_end_dash;
                } else if (c == '>') {
                    state_ = st::data;
                    return true;
                } else {
                    t.comment.append(u"--!");
                    t.comment.push_back(static_cast<char16_t>(c));
                    state_ = st::comment;
                }
                break;
            }
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// The DOCTYPE and its name, and a bogus DOCTYPE's rest.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::doctype_states(token& t)
{
    for (;;) {
        switch (state_) {
        case st::doctype: {
            const std::int32_t c = read<unit>();
            if (c == end_of_input) {
                new_doctype(t);
                t.force_quirks = true;
                state_ = st::data;
                return true;
            }
            state_ = st::before_doctype_name;
            // White space after the keyword may be absent: in "<!DOCTYPEhtml>" the h is put back
            // and starts the name.
            if (!is_white(c))
                reconsume(c);
            continue;
        }
        case st::before_doctype_name: {
            const std::int32_t c = read<unit>();
            if (is_white(c))
                continue;
            new_doctype(t);
            // A DOCTYPE without a name is still handed out as a token, with force_quirks set.
            if (c == '>' || c == end_of_input) {
                t.force_quirks = true;
                state_ = st::data;
                return true;
            }
            t.name.assign(1, lower(c));
            state_ = st::doctype_name;
            continue;
        }
        case st::doctype_name: {
            const std::int32_t c = read<unit>();
            if (is_white(c)) {
                state_ = st::after_doctype_name;
            } else if (c == '>') {
                state_ = st::data;
                return true;
            } else if (c == end_of_input) {
                t.force_quirks = true;
                state_ = st::data;
                return true;
            } else {
                t.name.push_back(lower(c));
            }
            continue;
        }
        case st::after_doctype_name: {
            const std::int32_t c = read<unit>();
            if (is_white(c))
                continue;
            if (c == '>') {
                state_ = st::data;
                return true;
            }
            if (c == end_of_input) {
                t.force_quirks = true;
                state_ = st::data;
                return true;
            }
            // The unit just read is the possible first letter of the keyword. If "public" fails,
            // the position is back behind that letter, so "system" can be tried with it.
            if (match_lookahead<unit>(c, u"public", true)) {
                state_ = st::after_doctype_public_keyword;
            } else if (match_lookahead<unit>(c, u"system", true)) {
                state_ = st::after_doctype_system_keyword;
            } else {
                // The unit that fits nothing is dropped, and the token keeps the name it already
                // has.
                t.force_quirks = true;
                state_ = st::bogus_doctype;
            }
            continue;
        }
        case st::bogus_doctype: {
            // Reads without storing anything. The token was started earlier, so its name and any
            // identifiers read so far are handed out with it.
            const std::int32_t c = read<unit>();
            if (c == '>' || c == end_of_input) {
                state_ = st::data;
                return true;
            }
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// The public and system identifiers of a DOCTYPE.
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::doctype_identifier_states(token& t)
{
    for (;;) {
        switch (state_) {
        case st::after_doctype_public_keyword:
        case st::before_doctype_public_identifier: {
            const std::int32_t c = read<unit>();
            // A quote may follow the keyword at once or after white space; the two states differ
            // only in name, and both accept it.
            if (is_white(c)) {
                state_ = st::before_doctype_public_identifier;
            } else if (c == '"' || c == '\'') {
                t.public_identifier.clear();
                state_ = c == '"' ? st::doctype_public_identifier_double_quoted
                                  : st::doctype_public_identifier_single_quoted;
            } else if (c == '>' || c == end_of_input) {
                // The keyword promised an identifier, so ending here sets force_quirks, although
                // the token is complete.
                t.force_quirks = true;
                state_ = st::data;
                return true;
            } else {
                t.force_quirks = true;
                state_ = st::bogus_doctype;
            }
            continue;
        }
        case st::doctype_public_identifier_double_quoted:
        case st::doctype_public_identifier_single_quoted:
        case st::doctype_system_identifier_double_quoted:
        case st::doctype_system_identifier_single_quoted: {
            const bool is_public = state_ == st::doctype_public_identifier_double_quoted ||
                                   state_ == st::doctype_public_identifier_single_quoted;
            // Four states share this code: one half of the distinction picks the string to fill,
            // the other the quote that ends it. The other kind of quote is ordinary text, so a
            // public identifier may contain an apostrophe between double quotes.
            const char16_t quote = state_ == st::doctype_public_identifier_double_quoted ||
                                           state_ == st::doctype_system_identifier_double_quoted
                                       ? u'"'
                                       : u'\'';
            const std::int32_t c = read<unit>();
            if (c == quote) {
                state_ =
                    is_public ? st::after_doctype_public_identifier : st::after_doctype_system_identifier;
            } else if (c == '>' || c == end_of_input) {
                // A '>' ends the DOCTYPE even inside an open quote. The identifier keeps what was
                // read up to there.
                t.force_quirks = true;
                state_ = st::data;
                return true;
            } else {
                (is_public ? t.public_identifier : t.system_identifier).push_back(static_cast<char16_t>(c));
            }
            continue;
        }
        case st::after_doctype_public_identifier:
        case st::between_doctype_public_and_system_identifiers: {
            const std::int32_t c = read<unit>();
            if (is_white(c)) {
                state_ = st::between_doctype_public_and_system_identifiers;
            } else if (c == '>') {
                state_ = st::data;
                return true;
            } else if (c == '"' || c == '\'') {
                // A second quoted string is the system identifier, with or without white space
                // before it. Clearing it here makes an empty pair of quotes give an empty
                // identifier.
                t.system_identifier.clear();
                state_ = c == '"' ? st::doctype_system_identifier_double_quoted
                                  : st::doctype_system_identifier_single_quoted;
            } else if (c == end_of_input) {
                t.force_quirks = true;
                state_ = st::data;
                return true;
            } else {
                t.force_quirks = true;
                state_ = st::bogus_doctype;
            }
            continue;
        }
        case st::after_doctype_system_keyword: {
            const std::int32_t c = read<unit>();
            if (is_white(c))
                continue;
            if (c == '"' || c == '\'') {
                // With the system keyword there is no public identifier to read, so this goes
                // directly to the system states, which are shared with the public form.
                t.system_identifier.clear();
                state_ = c == '"' ? st::doctype_system_identifier_double_quoted
                                  : st::doctype_system_identifier_single_quoted;
            } else if (c == '>' || c == end_of_input) {
                t.force_quirks = true;
                state_ = st::data;
                return true;
            } else {
                t.force_quirks = true;
                state_ = st::bogus_doctype;
            }
            continue;
        }
        case st::after_doctype_system_identifier: {
            const std::int32_t c = read<unit>();
            if (is_white(c))
                continue;
            if (c == '>') {
                state_ = st::data;
                return true;
            }
            if (c == end_of_input) {
                t.force_quirks = true;
                state_ = st::data;
                return true;
            }
            // Extra text behind a finished system identifier is skipped without setting
            // force_quirks, unlike the other ways into the bogus state.
            state_ = st::bogus_doctype;
            continue;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

// CDATA sections, whose text ends only at "]]>".
template <typename unit>
[[gnu::always_inline]] inline bool tokenizer::cdata_states(token& t)
{
    const unit* const text = units<unit>();
    input& in = *input_;
    for (;;) {
        switch (state_) {
        case st::cdata_section: {
            if (const auto n = plain_run(text, in.position, size_, 0, *classes_)) {
                // ']' is not in the class table, so stop the run at the first one.
                std::uint64_t m = 0;
                while (m < n && text[in.position + m] != u']')
                    ++m;
                // With m at zero the first unit is a ']' and has to be looked at below, as it may
                // begin the end of the section.
                if (m) {
                    t.type = token_type::character;
                    append_units(t.name, text + in.position, m);
                    in.position += m;
                    return true;
                }
            }
            const std::int32_t c = read<unit>();
            if (c == ']') {
                state_ = st::cdata_section_bracket;
                continue;
            }
            // An unclosed section ends with the page: what was read has already been handed out as
            // text, and the data state reports the end.
            if (c == end_of_input) {
                state_ = st::data;
                continue;
            }
            // A CR read as LF is what remains here, since longer text was copied above and a ']'
            // has been dealt with.
            emit_character(t, c);
            return true;
        }
        case st::cdata_section_bracket: {
            const std::int32_t c = read<unit>();
            if (c == ']') {
                state_ = st::cdata_section_end;
                continue;
            }
            state_ = st::cdata_section;
            // A single ']' is text. The unit behind it is read again inside the section.
            emit_character(t, ']');
            reconsume(c);
            return true;
        }
        case st::cdata_section_end: {
            const std::int32_t c = read<unit>();
            if (c == '>') {
                // The "]]>" ends the section as a token of no text: running
                // on would make it part of the next token's source range,
                // and rewriting that token would delete it.
                state_ = st::data;
                emit_text(t, {});
                return true;
            }
            if (c == ']') {
                // With three brackets the first is text and the last two may still end the
                // section, so the state stays the same: "a]]]>" gives "a]".
                emit_character(t, ']');
                return true;
            }
            state_ = st::cdata_section;
            emit_text(t, u"]]");
            reconsume(c);
            return true;
        }
        default:
            return false; // the next state belongs to another group
        }
    }
}

namespace {

// The groups of states, each with its function in tokenizer.cpp.
enum class group : std::uint8_t {
    // A group ties a set of states to the one function that handles them. A state whose table
    // entry names a group without a case for it would bounce between that function and
    // run_states() without end.
    text,
    tag,
    raw_end_tag,
    script_escaped,
    script_double_escaped,
    attribute,
    comment,
    doctype,
    doctype_identifier,
    cdata,
};

// The group of each state, in the order of `tokenizer::state`.
constexpr std::array<group, 70> group_of_state = {
    group::text,                  // data
    group::text,                  // character_reference_in_data
    group::text,                  // rcdata
    group::text,                  // character_reference_in_rcdata
    group::text,                  // rawtext
    group::text,                  // script_data
    group::text,                  // plaintext
    group::tag,                   // tag_open
    group::tag,                   // end_tag_open
    group::tag,                   // tag_name
    group::raw_end_tag,           // rcdata_less_than_sign
    group::raw_end_tag,           // rcdata_end_tag_open
    group::raw_end_tag,           // rcdata_end_tag_name
    group::raw_end_tag,           // rawtext_less_than_sign
    group::raw_end_tag,           // rawtext_end_tag_open
    group::raw_end_tag,           // rawtext_end_tag_name
    group::script_escaped,        // script_data_less_than_sign
    group::raw_end_tag,           // script_data_end_tag_open
    group::raw_end_tag,           // script_data_end_tag_name
    group::script_escaped,        // script_data_escape_start
    group::script_escaped,        // script_data_escape_start_dash
    group::script_escaped,        // script_data_escaped
    group::script_escaped,        // script_data_escaped_dash
    group::script_escaped,        // script_data_escaped_dash_dash
    group::script_escaped,        // script_data_escaped_less_than_sign
    group::raw_end_tag,           // script_data_escaped_end_tag_open
    group::raw_end_tag,           // script_data_escaped_end_tag_name
    group::script_double_escaped, // script_data_double_escape_start
    group::script_double_escaped, // script_data_double_escaped
    group::script_double_escaped, // script_data_double_escaped_dash
    group::script_double_escaped, // script_data_double_escaped_dash_dash
    group::script_double_escaped, // script_data_double_escaped_less_than_sign
    group::script_double_escaped, // script_data_double_escape_end
    group::attribute,             // before_attribute_name
    group::attribute,             // attribute_name
    group::attribute,             // after_attribute_name
    group::attribute,             // before_attribute_value
    group::attribute,             // attribute_value_double_quoted
    group::attribute,             // attribute_value_single_quoted
    group::attribute,             // attribute_value_unquoted
    group::attribute,             // character_reference_in_attribute_value
    group::attribute,             // after_attribute_value_quoted
    group::attribute,             // self_closing_start_tag
    group::comment,               // bogus_comment
    group::comment,               // bogus_comment_data
    group::comment,               // markup_declaration_open
    group::comment,               // comment_start
    group::comment,               // comment_start_dash
    group::comment,               // comment
    group::comment,               // comment_end_dash
    group::comment,               // comment_end
    group::comment,               // comment_end_bang
    group::doctype,               // doctype
    group::doctype,               // before_doctype_name
    group::doctype,               // doctype_name
    group::doctype,               // after_doctype_name
    group::doctype_identifier,    // after_doctype_public_keyword
    group::doctype_identifier,    // before_doctype_public_identifier
    group::doctype_identifier,    // doctype_public_identifier_double_quoted
    group::doctype_identifier,    // doctype_public_identifier_single_quoted
    group::doctype_identifier,    // after_doctype_public_identifier
    group::doctype_identifier,    // between_doctype_public_and_system_identifiers
    group::doctype_identifier,    // after_doctype_system_keyword
    group::doctype_identifier,    // doctype_system_identifier_double_quoted
    group::doctype_identifier,    // doctype_system_identifier_single_quoted
    group::doctype_identifier,    // after_doctype_system_identifier
    group::doctype,               // bogus_doctype
    group::cdata,                 // cdata_section
    group::cdata,                 // cdata_section_bracket
    group::cdata,                 // cdata_section_end
};

} // namespace

// Drives one parse for a fixed unit type. A group function that returns false has left the state
// in another group, so the loop looks the group up again and goes on with the same, partly filled
// token.
template <typename unit>
void tokenizer::run_states(token& t)
{
    // Each group runs while the state stays among its own; control comes back
    // here only when a token is complete or the state moves to another group.
    // The groups are inlined here, so a move between them costs one switch.
    for (;;) {
        // The state's number is the index into the table, so the table has to follow the order of
        // the enumeration, and a new state needs its entry at the same place. A number beyond the
        // table throws instead of reading past its end.
        const auto s = static_cast<std::uint32_t>(state_);
        if (s >= group_of_state.size())
            throw std::runtime_error("tokenizer::parse_token - cannot tokenize HTML, invalid state");
        bool done = false;
        switch (group_of_state[s]) {
        case group::text:
            done = text_states<unit>(t);
            break;
        case group::tag:
            done = tag_states<unit>(t);
            break;
        case group::raw_end_tag:
            done = raw_end_tag_states<unit>(t);
            break;
        case group::script_escaped:
            done = script_escaped_states<unit>(t);
            break;
        case group::script_double_escaped:
            done = script_double_escaped_states<unit>(t);
            break;
        case group::attribute:
            done = attribute_states<unit>(t);
            break;
        case group::comment:
            done = comment_states<unit>(t);
            break;
        case group::doctype:
            done = doctype_states<unit>(t);
            break;
        case group::doctype_identifier:
            done = doctype_identifier_states<unit>(t);
            break;
        case group::cdata:
            done = cdata_states<unit>(t);
            break;
        }
        if (done)
            return;
    }
}

void tokenizer::parse_token(token& t)
{
    t.clear();
    // The unit type is chosen once for each token and fixed for everything below, so the state
    // functions need no test of their own for bytes or UTF-16.
    if (bytes_)
        run_states<unsigned char>(t);
    else
        run_states<char16_t>(t);
}

} // namespace protocol::html
