/*
 * Decides whether a page can be tokenized on its own bytes and turns token texts made of such
 * bytes into UTF-16. A decoder is looked up by encoding name first, the page is then checked
 * against it, and only texts of a page that passed may be decoded, because the decoding step tests
 * nothing again. Single-byte tables are built by probing the codec and kept in a map behind a
 * mutex; the decoders for UTF-8 and pure ASCII are constants. Callers get plain pointers to these
 * static objects and must not free them.
 */
#include "byte_text.h"

#include "localization/factory.h"
#include "textutil/utf8.h"

#include <map>
#include <mutex>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace protocol::html::detail {

namespace {

// The single-byte sets whose first 128 bytes are ASCII; the table of each is
// still checked when it is made.
constexpr std::string_view single_byte_sets[] = {
    "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",     "iso-8859-5",   "iso-8859-6",
    "iso-8859-7",   "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",    "iso-8859-13",  "iso-8859-14",
    "iso-8859-15",  "iso-8859-16",  "koi8-r",       "koi8-u",         "macintosh",    "windows-874",
    "windows-1250", "windows-1251", "windows-1252", "windows-1253",   "windows-1254", "windows-1255",
    "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic",
};

// Characters the tokenizer's reader stops at: U+0000,
// controls other than TAB, LF, FF and CR, DEL and C1, non-characters.
bool refused_by_reader(char16_t c)
{
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r')
        return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || c >= 0xFFFE;
}

// Probes the codec with one byte at a time. A byte that does not decode to exactly one unit rules
// out the whole set (null), while a character that is merely unsuitable only marks its byte, so
// pages without that byte can still use the table.
std::unique_ptr<byte_decoder> make_single_byte(const std::shared_ptr<localization::factory>& factory,
                                               const std::string& name)
{
    auto codec = factory->get_codec(name);
    if (!codec)
        return nullptr;
    auto d = std::make_unique<byte_decoder>();
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const auto text = codec->decode(&byte, 1);
        if (!text || text->size() != 1)
            return nullptr;
        const char16_t c = (*text)[0];
        // Markup is matched on raw bytes, so a set that gives an ASCII byte another meaning cannot
        // be used at all.
        if (b < 0x80 && c != b)
            return nullptr;
        d->units[b] = c;
        bool refused = refused_by_reader(c) || c == 0xFFFD;
        if (!refused) {
            const auto back = codec->encode(&c, 1);
            // If two bytes decode to the same character, the encoder can return only one of them;
            // the other is marked, since rewritten text would come back with a different byte.
            refused = !back || back->size() != 1 || (*back)[0] != byte;
        }
        d->refused[b] = refused;
    }
    return d;
}

// Bytes a scan must look at one by one: controls, DEL and everything from 0x80.
inline std::size_t plain_ascii_prefix(const unsigned char* p, std::size_t n)
{
    // Gives the length of the leading run of bytes 0x20 to 0x7E, which is `n` when nothing stops
    // it. TAB and line ends stop it too, so callers must step over the stopping byte themselves.
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    // Only whole blocks are loaded, so nothing past `n` is read; the loop below takes the last
    // bytes.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed: bytes from 0x80 count as below the space too.
        const int stop = _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
        // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first
        // stop: a line feed after "ab" sets bit 2 and gives i + 2.
        if (stop != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] < 0x7F)
        ++i;
    return i;
}

byte_check check_single_byte(const byte_decoder& d, const unsigned char* p, std::size_t n, bool& high)
{
    std::size_t i = 0;
    while (i < n) {
        i += plain_ascii_prefix(p + i, n - i);
        if (i < n) {
            if (d.refused[p[i]])
                return byte_check::refused;
            high = high || p[i] >= 0x80;
            ++i;
        }
    }
    return byte_check::readable;
}

byte_check check_utf8(const unsigned char* p, std::size_t n, bool& high)
{
    // A refused character does not end the scan, because malformed bytes further on must win:
    // `undecodable` lets a tentative page be tried as windows-1252, `refused` does not.
    byte_check result = byte_check::readable;
    std::size_t i = 0;
    while (i < n) {
        i += plain_ascii_prefix(p + i, n - i);
        if (i >= n)
            break;
        const unsigned char b = p[i];
        if (b < 0x80) {
            if (refused_by_reader(b))
                result = byte_check::refused;
            ++i;
            continue;
        }
        high = true;
        // Well-formed sequences only, as the codec reads them: no overlong
        // forms, no surrogates, nothing above U+10FFFF.
        std::size_t need = 0;
        char32_t cp = 0;
        unsigned char low = 0x80;
        // Upper bound of the second byte; from here on it hides the parameter of the same name,
        // which is already set.
        unsigned char high = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F;
            // After E0 a second byte below A0 would be overlong (E0 9F BF is U+07FF), and after ED
            // one above 9F would give a surrogate (ED A0 80 is U+D800).
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07;
            // F0 8F BF BF would be U+FFFF, which fits three bytes, and F4 90 80 80 would be
            // U+110000.
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return byte_check::undecodable;
        }
        // The last byte of the sequence is at i + need, so a sequence cut off by the end of the
        // page is malformed.
        if (i + need >= n)
            return byte_check::undecodable;
        for (std::size_t k = 1; k <= need; ++k) {
            const unsigned char c = p[i + k];
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
                return byte_check::undecodable;
            // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Larger values must not reach the cast: U+10000 would be cut to U+0000 and refused.
        if (cp <= 0xFFFF && refused_by_reader(static_cast<char16_t>(cp)))
            result = byte_check::refused;
        i += need + 1;
    }
    return result;
}

// Whether some unit is 0x80 or above. Most texts are ASCII and need no
// decoding; sixteen bytes at a time tell it.
template <typename unit>
bool has_high(const unit* p, std::size_t n)
{
    std::size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 / sizeof(unit) <= n; i += 16 / sizeof(unit)) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Units below 0x80 become zero under the mask and compare equal, so a full 0xFFFF means
        // that none is high.
        if constexpr (sizeof(unit) == 2) {
            const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF)
                return true;
        } else if (_mm_movemask_epi8(v) != 0) {
            return true;
        }
    }
#endif
    for (; i < n; ++i)
        if (p[i] >= 0x80)
            return true;
    return false;
}

} // namespace

bool has_high_byte(std::string_view bytes)
{
    return has_high(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

const byte_decoder* byte_decoder_for(const std::shared_ptr<localization::factory>& factory,
                                     const std::string& name)
{
    static const byte_decoder utf8{true, false, {}, {}};
    if (name == "utf-8")
        return &utf8;
    bool known = false;
    for (const auto s : single_byte_sets)
        known = known || s == name;
    if (!known || !factory)
        return nullptr;

    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<byte_decoder>> tables;
    std::lock_guard<std::mutex> guard(mutex);
    // A null entry is an answer as well: a set whose table could not be made is not tried again.
    if (auto it = tables.find(name); it != tables.end())
        return it->second.get();
    std::unique_ptr<byte_decoder> made;
    try {
        made = make_single_byte(factory, name);
    } catch (const std::exception&) {
        // No converter: such pages take the decoding path, which reports it.
    }
    // The map owns the table through a pointer, so its address stays valid as more sets are added.
    return tables.emplace(name, std::move(made)).first->second.get();
}

byte_check check_bytes(const byte_decoder& decoder, std::string_view bytes, bool& high)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The checks only ever set the flag, and a caller may pass the same variable again for a
    // second encoding.
    high = false;
    return decoder.utf8 ? check_utf8(p, bytes.size(), high)
                        : check_single_byte(decoder, p, bytes.size(), high);
}

const byte_decoder* ascii_decoder()
{
    static const byte_decoder ascii{false, true, {}, {}};
    return &ascii;
}

void decode_units(const byte_decoder& decoder, std::u16string& units)
{
    // This must come before any table lookup: the ASCII decoder has an empty table that would turn
    // every unit into zero.
    if (decoder.ascii || !has_high(units.data(), units.size()))
        return;
    if (decoder.utf8) {
        // The page check let only well-formed UTF-8 through, and token texts
        // split it only at ASCII, so every sequence here is whole.
        std::u16string out;
        // UTF-16 never needs more units than UTF-8 has bytes, so this is enough room.
        out.reserve(units.size());
        textutil::append_utf8_as_utf16(units.data(), units.size(), out);
        units.swap(out);
        return;
    }
    for (char16_t& c : units)
        c = decoder.units[c & 0xFF];
}

} // namespace protocol::html::detail
