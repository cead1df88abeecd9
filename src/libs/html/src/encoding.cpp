/*
 * Maps the labels and byte order marks found on pages to canonical encoding names, and tells
 * whether a codec exists for a name. Two constant tables drive the lookups, and no function keeps
 * state between calls. A lookup that finds nothing answers with an empty name, a null pointer or a
 * default record instead of throwing, so a caller can go on to another source. Names are wide
 * strings here and are narrowed just before a codec is requested.
 */
#include "html/encoding.h"

#include "localization/factory.h"

#include <array>
#include <initializer_list>

namespace protocol {

namespace {

// Lookup compares the labels only, never `name`, so a canonical name that should be accepted must
// be listed among its own labels as well. "replacement" is not, so that word finds nothing, while
// "iso-2022-cn" gives it. The list refers to an array that lives as long as the static table; a
// row copied from a temporary list would dangle.
struct label_row {
    const wchar_t* name;
    std::initializer_list<const wchar_t*> labels;
};

// Canonical names and their labels, in lookup order.
const std::array<label_row, 42> label_table{{
    {L"utf-8", {L"unicode-1-1-utf-8", L"utf-8", L"utf8"}},
    {L"ibm866", {L"866", L"cp866", L"csibm866", L"ibm866"}},
    {L"iso-8859-2",
     {L"csisolatin2", L"iso-8859-2", L"iso-ir-101", L"iso8859-2", L"iso88592", L"iso_8859-2",
      L"iso_8859-2:1987", L"l2", L"latin2"}},
    {L"iso-8859-3",
     {L"csisolatin3", L"iso-8859-3", L"iso-ir-109", L"iso8859-3", L"iso88593", L"iso_8859-3",
      L"iso_8859-3:1988", L"l3", L"latin3"}},
    {L"iso-8859-4",
     {L"csisolatin4", L"iso-8859-4", L"iso-ir-110", L"iso8859-4", L"iso88594", L"iso_8859-4",
      L"iso_8859-4:1988", L"l4", L"latin4"}},
    {L"iso-8859-5",
     {L"csisolatincyrillic", L"cyrillic", L"iso-8859-5", L"iso-ir-144", L"iso8859-5", L"iso88595",
      L"iso_8859-5", L"iso_8859-5:1988"}},
    {L"iso-8859-6",
     {L"arabic", L"asmo-708", L"csiso88596e", L"csiso88596i", L"csisolatinarabic", L"ecma-114", L"iso-8859-6",
      L"iso-8859-6-e", L"iso-8859-6-i", L"iso-ir-127", L"iso8859-6", L"iso88596", L"iso_8859-6",
      L"iso_8859-6:1987"}},
    {L"iso-8859-7",
     {L"csisolatingreek", L"ecma-118", L"elot_928", L"greek", L"greek8", L"iso-8859-7", L"iso-ir-126",
      L"iso8859-7", L"iso88597", L"iso_8859-7", L"iso_8859-7:1987", L"sun_eu_greek"}},
    {L"iso-8859-8",
     {L"csiso88598e", L"csisolatinhebrew", L"hebrew", L"iso-8859-8", L"iso-8859-8-e", L"iso-ir-138",
      L"iso8859-8", L"iso88598", L"iso_8859-8", L"iso_8859-8:1988", L"visual"}},
    {L"iso-8859-8-i", {L"csiso88598i", L"iso-8859-8-i", L"logical"}},
    {L"iso-8859-10",
     {L"csisolatin6", L"iso-8859-10", L"iso-ir-157", L"iso8859-10", L"iso885910", L"l6", L"latin6"}},
    {L"iso-8859-13", {L"iso-8859-13", L"iso8859-13", L"iso885913"}},
    {L"iso-8859-14", {L"iso-8859-14", L"iso8859-14", L"iso885914"}},
    {L"iso-8859-15", {L"csisolatin9", L"iso-8859-15", L"iso8859-15", L"iso885915", L"iso_8859-15", L"l9"}},
    {L"iso-8859-16", {L"iso-8859-16"}},
    {L"koi8-r", {L"cskoi8r", L"koi", L"koi8", L"koi8-r", L"koi8_r"}},
    {L"koi8-u", {L"koi8-u"}},
    {L"macintosh", {L"csmacintosh", L"mac", L"macintosh", L"x-mac-roman"}},
    {L"windows-874", {L"dos-874", L"iso-8859-11", L"iso8859-11", L"iso885911", L"tis-620", L"windows-874"}},
    {L"windows-1250", {L"cp1250", L"windows-1250", L"x-cp1250"}},
    {L"windows-1251", {L"cp1251", L"windows-1251", L"x-cp1251"}},
    {L"windows-1252",
     {L"ansi_x3.4-1968", L"ascii", L"cp1252", L"cp819", L"csisolatin1", L"ibm819", L"iso-8859-1",
      L"iso-ir-100", L"iso8859-1", L"iso88591", L"iso_8859-1", L"iso_8859-1:1987", L"l1", L"latin1",
      L"us-ascii", L"windows-1252", L"x-cp1252"}},
    {L"windows-1253", {L"cp1253", L"windows-1253", L"x-cp1253"}},
    {L"windows-1254",
     {L"cp1254", L"csisolatin5", L"iso-8859-9", L"iso-ir-148", L"iso8859-9", L"iso88599", L"iso_8859-9",
      L"iso_8859-9:1989", L"l5", L"latin5", L"windows-1254", L"x-cp1254"}},
    {L"windows-1255", {L"cp1255", L"windows-1255", L"x-cp1255"}},
    {L"windows-1256", {L"cp1256", L"windows-1256", L"x-cp1256"}},
    {L"windows-1257", {L"cp1257", L"windows-1257", L"x-cp1257"}},
    {L"windows-1258", {L"cp1258", L"windows-1258", L"x-cp1258"}},
    {L"x-mac-cyrillic", {L"x-mac-cyrillic", L"x-mac-ukrainian"}},
    {L"gbk",
     {L"chinese", L"csgb2312", L"csiso58gb231280", L"gb2312", L"gb_2312", L"gb_2312-80", L"gbk", L"iso-ir-58",
      L"x-gbk"}},
    {L"gb18030", {L"gb18030"}},
    {L"hz-gb-2312", {L"hz-gb-2312"}},
    {L"big5", {L"big5", L"big5-hkscs", L"cn-big5", L"csbig5", L"x-x-big5"}},
    {L"euc-jp", {L"cseucpkdfmtjapanese", L"euc-jp", L"x-euc-jp"}},
    {L"iso-2022-jp", {L"csiso2022jp", L"iso-2022-jp"}},
    {L"shift_jis",
     {L"csshiftjis", L"ms_kanji", L"shift-jis", L"shift_jis", L"sjis", L"windows-31j", L"x-sjis"}},
    {L"euc-kr",
     {L"cseuckr", L"csksc56011987", L"euc-kr", L"iso-ir-149", L"korean", L"ks_c_5601-1987", L"ks_c_5601-1989",
      L"ksc5601", L"ksc_5601", L"windows-949"}},
    {L"iso-2022-kr", {L"csiso2022kr", L"iso-2022-kr"}},
    {L"replacement", {L"iso-2022-cn", L"iso-2022-cn-ext"}},
    {L"utf-16be", {L"utf-16be"}},
    {L"utf-16le", {L"utf-16", L"utf-16le"}},
    {L"x-user-defined", {L"x-user-defined"}},
}};

// `length` is both the number of bytes compared and the size reported to callers, so it must agree
// with `bytes`. No mark is the beginning of another, so the order of the rows does not matter.
struct bom_row {
    const char* bytes;
    std::size_t length;
    const wchar_t* name;
};

const std::array<bom_row, 3> bom_table{{
    {"\xFE\xFF", 2, L"utf-16be"},
    {"\xFF\xFE", 2, L"utf-16le"},
    {"\xEF\xBB\xBF", 3, L"utf-8"},
}};

// Changes A to Z only and ignores the locale. Other characters stay as they are, so a look-alike
// such as the Kelvin sign U+212A does not match "k".
wchar_t ascii_lower(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? c + 0x20 : c;
}

// `a` is bounded by its size and `b` by its terminating zero, so both ends have to be checked.
bool equals_ignoring_ascii_case(const std::wstring_view a, const wchar_t* b)
{
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        // The zero test keeps the loop from running past `b` when `a` is longer: "utf-88" against
        // "utf-8" stops at index 5.
        if (b[i] == 0 || ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    // Rejects an `a` that is only the beginning of `b`: "utf" against "utf-8" finds '-' here, not
    // the end.
    return b[i] == 0;
}

} // namespace

// Vertical tab (0x0B) is not in the set, and the locale plays no part, unlike with iswspace.
bool is_ascii_whitespace(wchar_t c)
{
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Keeps only the low byte of each character, which is lossless for ASCII names such as those in
// the table; U+0141 would turn into "A".
std::string narrow_name(const std::wstring& name)
{
    std::string out;
    out.reserve(name.size());
    for (wchar_t c : name)
        out.push_back(static_cast<char>(c));
    return out;
}

// The reported length becomes the `bom_size` that input creation skips and that the output factory
// uses to put the mark back. A null body, or one without a mark, gives a default record.
character_encoding sniff_bom(const std::shared_ptr<const std::string>& body)
{
    if (body) {
        for (const auto& row : bom_table) {
            if (body->size() >= row.length && body->compare(0, row.length, row.bytes, row.length) == 0)
                return {row.name, row.length};
        }
    }
    return {};
}

// Null for a name without a row, such as windows-1252; the output factory treats that as an error
// if the page was said to have a mark. Each call makes a new string, so the caller may change it.
std::shared_ptr<std::string> get_predefined_bom(const std::wstring& name)
{
    for (const auto& row : bom_table) {
        if (equals_ignoring_ascii_case(name, row.name))
            return std::make_shared<std::string>(row.bytes, row.length);
    }
    return {};
}

// Trims whitespace at both ends, then takes the first row with a matching label. For " UTF8\n" the
// bounds become 1 and 5, and the remaining "UTF8" matches "utf8" and gives "utf-8". A blank or
// unknown label gives an empty name.
std::wstring get_encoding_from_string_label(const std::wstring& label)
{
    std::size_t first = 0;
    std::size_t last = label.size();
    while (first < last && is_ascii_whitespace(label[first]))
        ++first;
    while (last > first && is_ascii_whitespace(label[last - 1]))
        --last;
    if (first == last)
        return {};
    // A view into the caller's string, so nothing is copied; it must not outlive `label`.
    const std::wstring_view trimmed(label.data() + first, last - first);
    for (const auto& row : label_table) {
        for (const wchar_t* l : row.labels) {
            if (equals_ignoring_ascii_case(trimmed, l))
                return row.name;
        }
    }
    return {};
}

std::shared_ptr<std::wstring> get_encoding(const std::wstring& label)
{
    if (label.empty())
        return {};
    // Null means that there was no label, while a pointer to an empty string means that there was
    // one but it is unknown. Callers have to test for both.
    return std::make_shared<std::wstring>(get_encoding_from_string_label(label));
}

bool is_supported_encoding(const std::shared_ptr<localization::factory>& factory, const std::wstring& name)
{
    // An empty name or a missing factory is answered without asking for a codec.
    if (name.empty() || !factory)
        return false;
    try {
        return factory->get_codec(narrow_name(name)) != nullptr;
    } catch (const std::exception&) {
        // A name the converters cannot open is simply not supported; sniffing
        // moves on to its next source.
        return false;
    }
}

bool is_supported_encoding(const std::shared_ptr<localization::factory>& factory, const std::string& name)
{
    std::wstring wide;
    wide.reserve(name.size());
    // Where plain char is signed, a byte such as 0xE9 would widen to a negative value; going
    // through unsigned char keeps it at 0xE9, and narrowing gives the same byte back.
    for (char c : name)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return is_supported_encoding(factory, wide);
}

// Not final for a page: when the encoding is tentative and the bytes do not fit it, input creation
// tries windows-1252 instead.
std::wstring default_character_encoding()
{
    return L"utf-8";
}

std::wstring autodetect_byte_stream_encoding(const std::shared_ptr<const std::string>&)
{
    return {};
}

std::wstring get_user_overridden_character_encoding()
{
    return {};
}

} // namespace protocol
