/*
 * Decodes NTLM messages: it tells their type, reads the fixed fields of types 1 and 3 and extracts
 * the names they carry. Small readers take a cursor, check the bytes left and return false when
 * they run short; the parse methods turn that into a parse_error. A name is reached in two steps,
 * first its descriptor of length and offset at a fixed place, then the payload it points to, whose
 * range is checked before a byte is read.
 */
#include "hvauth/ntlm.h"

#include <array>
#include <cstring>
#include <utility>

namespace ntlm {

namespace {

using bytes = parser::bytes;

constexpr std::uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// A view of the message from `at` on; empty when `at` lies behind its end.
struct cursor {
    const bytes& message;
    std::size_t at;
    // Testing the position against the size first keeps the unsigned subtraction from wrapping to
    // a huge count.
    std::size_t left() const { return at < message.size() ? message.size() - at : 0; }
    // Valid to read from only after left() has shown enough bytes.
    const std::uint8_t* data() const { return message.data() + at; }
};

std::uint32_t le32(const std::uint8_t* p)
{
    // Assembled byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00
    // gives 0x201.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

bool parse_uint32_t(cursor c, std::uint32_t& out)
{
    if (c.left() < 4)
        return false;
    out = le32(c.data());
    return true;
}

bool parse_ntlm_header(cursor c, NTLM_HEADER& out)
{
    if (c.left() < 12)
        return false;
    std::memcpy(out.signature, c.data(), 8);
    if (std::memcmp(out.signature, signature, 8) != 0)
        return false;
    out.message_type = le32(c.data() + 8);
    // The range test keeps determine_type's cast to message_type within the three known types.
    return out.message_type >= 1 && out.message_type <= 3;
}

bool parse_name_fields(cursor c, NAME_FIELDS& out)
{
    if (c.left() < 8)
        return false;
    // Two bytes of length, two of max_length, four of offset; whether the range fits the message
    // is left to payload().
    const std::uint8_t* p = c.data();
    out.length = static_cast<std::uint16_t>(p[0] | p[1] << 8);
    out.max_length = static_cast<std::uint16_t>(p[2] | p[3] << 8);
    out.offset = le32(p + 4);
    return true;
}

bool parse_version(cursor c, std::uint32_t& out)
{
    return parse_uint32_t(c, out);
}

// The payload a descriptor names, when it lies wholly inside the message.
bool payload(const bytes& message, const NAME_FIELDS& field, std::pair<std::size_t, std::size_t>& range)
{
    // In 32 bits, offset 0xFFFFFFF0 plus length 0x20 gives 0x10, which is below the offset and so
    // refused. An empty field may sit exactly at the message's end.
    const std::uint32_t end = field.offset + field.length; // wraps on purpose, tested below
    if (end < field.offset || end > message.size())
        return false;
    range = {field.offset, end};
    return true;
}

void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC comes out as E2 82 AC: the top 4 bits go into the first byte, then 6 and 6.
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE to UTF-8, so two users never share a name; a lone surrogate becomes
// U+FFFD and a last odd byte is no character.
std::string utf16le_to_utf8(const std::uint8_t* p, std::size_t size)
{
    std::string out;
    out.reserve(size);
    const std::size_t units = size / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = p[2 * i] | p[2 * i + 1] << 8;
        // The i + 1 test keeps the look at the next unit inside the buffer when a high surrogate
        // comes last.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = p[2 * i + 2] | p[2 * i + 3] << 8;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra ++i skips the low
                // half.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Reached by a high half without its partner and by a low half on its own; the unit after
        // a lone high one is still read on the next turn.
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        append_utf8(out, u);
    }
    return out;
}

void fail(const char* text)
{
    throw parse_error(text);
}

} // namespace

std::vector<std::string> dump_negotiate_flags(std::uint32_t flags)
{
    // The index is the bit number, so the order of the 32 names must not change: 0x201 has bits 0
    // and 9 and yields NTLMSSP_NEGOTIATE_UNICODE and NTLMSSP_NEGOTIATE_NTLM.
    static constexpr std::array<const char*, 32> names = {
        "NTLMSSP_NEGOTIATE_UNICODE",
        "NTLM_NEGOTIATE_OEM",
        "NTLMSSP_REQUEST_TARGET",
        "NTLMSSP_NEGOTIATE_UNUSED_R10",
        "NTLMSSP_NEGOTIATE_SIGN",
        "NTLMSSP_NEGOTIATE_SEAL",
        "NTLMSSP_NEGOTIATE_DATAGRAM",
        "NTLMSSP_NEGOTIATE_LM_KEY",
        "NTLMSSP_NEGOTIATE_UNUSED_R9",
        "NTLMSSP_NEGOTIATE_NTLM",
        "NTLMSSP_NEGOTIATE_UNUSED_R8",
        "negotiate_flag_anonymous",
        "NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED",
        "NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED",
        "NTLMSSP_NEGOTIATE_UNUSED_R7",
        "NTLMSSP_NEGOTIATE_ALWAYS_SIGN",
        "NTLMSSP_TARGET_TYPE_DOMAIN",
        "NTLMSSP_TARGET_TYPE_SERVER",
        "NTLMSSP_NEGOTIATE_UNUSED_R6",
        "NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY",
        "NTLMSSP_NEGOTIATE_IDENTIFY",
        "NTLMSSP_NEGOTIATE_UNUSED_R5",
        "NTLMSSP_REQUEST_NON_NT_SESSION_KEY",
        "NTLMSSP_NEGOTIATE_TARGET_INFO",
        "NTLMSSP_NEGOTIATE_UNUSED_R4",
        "NTLMSSP_NEGOTIATE_VERSION",
        "NTLMSSP_NEGOTIATE_UNUSED_R3",
        "NTLMSSP_NEGOTIATE_UNUSED_R2",
        "NTLMSSP_NEGOTIATE_UNUSED_R1",
        "NTLMSSP_NEGOTIATE_128",
        "NTLMSSP_NEGOTIATE_KEY_EXCH",
        "NTLMSSP_NEGOTIATE_56",
    };
    std::vector<std::string> out;
    for (std::size_t bit = 0; bit < names.size(); ++bit)
        if (flags & (std::uint32_t{1} << bit))
            out.emplace_back(names[bit]);
    return out;
}

message_type parser::determine_type(const bytes& message)
{
    NTLM_HEADER header{};
    // A short message, a wrong signature and an unknown type number all end up as none.
    if (!parse_ntlm_header({message, 0}, header))
        return none;
    return static_cast<message_type>(header.message_type);
}

void parser::parse_type1(const bytes& message, NEGOTIATE_MESSAGE& out, std::string& domain,
                         std::string& workstation)
{
    // Checked before out is reset, so a message of another type leaves the caller's values as they
    // were.
    const message_type type = determine_type(message);
    if (type != negotiate)
        throw parse_error("parser::parse_type1 cannot parse non type1 messages (" + std::to_string(type));
    out = NEGOTIATE_MESSAGE{};
    if (!parse_ntlm_header({message, 0}, out.header))
        fail("parser::parse_type1 cannot parse htlm header");
    if (!parse_uint32_t({message, 12}, out.negotiate_flags))
        fail("parser::parse_type1 cannot parse negotiate_flags");
    if (!parse_name_fields({message, 16}, out.domain_name))
        fail("parser::parse_type1 cannot parse domain_name");
    if (!parse_name_fields({message, 24}, out.workstation))
        fail("parser::parse_type1 cannot parse workstation_name");
    // The version is read only when its flag is set, so a message of 32 bytes is enough without it
    // and 36 are needed with it.
    if ((out.negotiate_flags & NTLMSSP_NEGOTIATE_VERSION) && !parse_version({message, 32}, out.version))
        fail("parser::parse_type1 cannot parse_version");
    std::pair<std::size_t, std::size_t> range;
    // Without the flag the caller's string is left untouched; with it the bytes are copied as they
    // are, with no charset conversion.
    if (out.negotiate_flags & NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED) {
        if (!payload(message, out.domain_name, range))
            fail("parser::parse_type1 cannot domain_name");
        domain.assign(message.begin() + static_cast<std::ptrdiff_t>(range.first),
                      message.begin() + static_cast<std::ptrdiff_t>(range.second));
    }
    if (out.negotiate_flags & NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED) {
        if (!payload(message, out.workstation, range))
            fail("parser::parse_type1 cannot workstation_name");
        workstation.assign(message.begin() + static_cast<std::ptrdiff_t>(range.first),
                           message.begin() + static_cast<std::ptrdiff_t>(range.second));
    }
}

void parser::parse_type2(const bytes&, NEGOTIATE_MESSAGE&) {}

void parser::parse_type3(const bytes& message, AUTHENTICATE_MESSAGE& out, std::string& domain,
                         std::string& workstation, std::string& user)
{
    const message_type type = determine_type(message);
    if (type != authenticate)
        throw parse_error("parser::parse_type3 cannot parse non type3 messages (" + std::to_string(type));
    // The fixed part takes 64 bytes: six descriptors of 8 behind the 12-byte header, then the
    // flags at 60.
    out = AUTHENTICATE_MESSAGE{};
    if (!parse_ntlm_header({message, 0}, out.header))
        fail("parser::parse_type3 cannot parse htlm header");
    if (!parse_name_fields({message, 12}, out.lmcr))
        fail("parser::parse_type3 cannot parse lmcr");
    if (!parse_name_fields({message, 20}, out.ntcr))
        fail("parser::parse_type3 cannot parse ntcr");
    if (!parse_name_fields({message, 28}, out.domain_name))
        fail("parser::parse_type3 cannot parse domain_name");
    if (!parse_name_fields({message, 36}, out.user_name))
        fail("parser::parse_type3 cannot parse user_name");
    if (!parse_name_fields({message, 44}, out.workstation))
        fail("parser::parse_type3 cannot parse workstation");
    if (!parse_name_fields({message, 52}, out.session_key))
        fail("parser::parse_type3 cannot parse session_key");
    if (!parse_uint32_t({message, 60}, out.negotiate_flags))
        fail("parser::parse_type3 cannot parse negotiate_flags");
    if ((out.negotiate_flags & NTLMSSP_NEGOTIATE_VERSION) && !parse_version({message, 64}, out.version))
        fail("parser::parse_type3 cannot parse_version");

    const bool unicode = out.negotiate_flags & NTLMSSP_NEGOTIATE_UNICODE;
    // Checks the range before it forms a pointer, then converts or copies. The three calls below
    // run in order, so a bad user field throws after domain and workstation have been set. For
    // lmcr, ntcr and session_key just the descriptors are kept; their payloads are not read here.
    const auto take = [&](const NAME_FIELDS& field, std::string& text, const char* failure) {
        std::pair<std::size_t, std::size_t> range;
        if (!payload(message, field, range))
            fail(failure);
        const std::uint8_t* p = message.data() + range.first;
        const std::size_t size = range.second - range.first;
        text = unicode ? utf16le_to_utf8(p, size) : std::string(reinterpret_cast<const char*>(p), size);
    };
    take(out.domain_name, domain, "parser::parse_type3 cannot domain_name");
    take(out.workstation, workstation, "parser::parse_type3 cannot workstation_name");
    take(out.user_name, user, "parser::parse_type3 cannot user");
}

} // namespace ntlm
