/*
 * Runs the NTLM parser over messages assembled by the shared builders and checks the names it
 * extracts, the errors it raises and the names it gives to flags. Valid messages go through
 * parse3, which gathers the three output strings into one comparable value. Damaged ones are
 * copies of a valid message with one field changed or the end cut off, so each error text can be
 * tied to one cause. The offsets written by put16 and put32 must match the layout used by the
 * builders.
 */
#include "hvauth/ntlm.h"
#include "ntlm_messages.h"

#include <gtest/gtest.h>

namespace {

using hvauth_test::bytes;
using hvauth_test::put16;
using hvauth_test::put32;

// Catches only the parser's own error type; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ntlm::parse_error& e) {
        return e.what();
    }
    return "<no error>";
}

// The "unset" defaults tell a string the parser left alone from one it set to empty. Rows list
// domain, workstation, user, whereas the type3 builder takes the user before the workstation.
struct names {
    std::string domain = "unset", workstation = "unset", user = "unset";
    bool operator==(const names&) const = default;
};

names parse3(const bytes& message)
{
    ntlm::AUTHENTICATE_MESSAGE out;
    names n;
    ntlm::parser::parse_type3(message, out, n.domain, n.workstation, n.user);
    return n;
}

TEST(NtlmParser, Type3NamesComeOutInUtf8)
{
    struct row {
        std::string label;
        bytes message;
        names expected;
    };
    // The low bytes of the Cyrillic name are 41 30 48 30, which spell "A0H0"; a conversion that
    // dropped the high bytes would give both users one name. A lone surrogate becomes U+FFFD,
    // encoded EF BF BD. The OEM row's flags end in 6 instead of 5, which clears the Unicode bit.
    const std::vector<row> rows = {
        {"ascii", hvauth_test::type3_unicode(u"TEST", u"alice"), {"TEST", "WS", "alice"}},
        // Different users never collapse into one name: U+0441 is not "A".
        {"cyrillic",
         hvauth_test::type3_unicode(u"TEST", u"\u0441\u0430\u0448\u0430"),
         {"TEST", "WS", "\xD1\x81\xD0\xB0\xD1\x88\xD0\xB0"}},
        {"same low bytes", hvauth_test::type3_unicode(u"TEST", u"A0H0"), {"TEST", "WS", "A0H0"}},
        {"latin-1", hvauth_test::type3_unicode(u"", u"j\u00F6rg"), {"", "WS", "j\xC3\xB6rg"}},
        {"surrogate pair", hvauth_test::type3_unicode(u"", u"a\U0001F600"), {"", "WS", "a\xF0\x9F\x98\x80"}},
        {"lone surrogate", hvauth_test::type3_unicode(u"", u"a\xD800"), {"", "WS", "a\xEF\xBF\xBD"}},
        {"odd byte dropped", hvauth_test::type3(bytes{}, bytes{'a', 0, 'b'}, bytes{}), {"", "", "a"}},
        {"empty names", hvauth_test::type3(bytes{}, bytes{}, bytes{}), {"", "", ""}},
        // An OEM message's names are its bytes.
        {"oem",
         hvauth_test::type3(bytes{'D', 'O', 'M'}, bytes{'b', 'o', 'b'}, bytes{'W'}, 0x00088206),
         {"DOM", "W", "bob"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse3(r.message), r.expected) << r.label;
}

TEST(NtlmParser, Type3StructuralFaults)
{
    // The fixed part takes 64 bytes, followed by the domain at 64, the user at 66, the workstation
    // at 68 and two 24-byte responses, 120 bytes in all. A descriptor holds the length at +0 and
    // the offset at +4.
    const bytes good = hvauth_test::type3_unicode(u"D", u"u");
    bytes not_ntlm = good;
    not_ntlm[0] = 'X';
    bytes wrong_type = good;
    put32(wrong_type, 8, 2);
    bytes user_past_end = good;
    put16(user_past_end, 36, static_cast<std::uint16_t>(good.size())); // length runs past the end
    bytes user_at_end = good;
    // An empty field may point exactly at the end, since no byte is read from there.
    put32(user_at_end, 40, static_cast<std::uint32_t>(good.size())); // offset == size, length 0 after next
    put16(user_at_end, 36, 0);
    bytes wrapping = good;
    // In 32 bits, 0xFFFFFFFF plus the length 2 comes to 1, which would pass a plain check of the
    // sum against the size.
    put32(wrapping, 32, 0xFFFFFFFF); // domain offset wraps with a non-zero length
    bytes with_version_flag(64, 0);
    with_version_flag = hvauth_test::header(3, 64);
    // The message ends right after its flags, so the version that this flag promises is not there.
    // The same bytes without the flag are accepted below.
    put32(with_version_flag, 60, ntlm::NTLMSSP_NEGOTIATE_VERSION);
    bytes without_version(64, 0);
    without_version = hvauth_test::header(3, 64);

    // The cuts fall inside particular fields: 11 bytes leave the type incomplete, which is
    // reported as 0, 40 split the user descriptor at 36, and 60 end just before the flags.
    const std::vector<std::pair<bytes, std::string>> rows = {
        {bytes(good.begin(), good.begin() + 11), "parser::parse_type3 cannot parse non type3 messages (0"},
        {not_ntlm, "parser::parse_type3 cannot parse non type3 messages (0"},
        {wrong_type, "parser::parse_type3 cannot parse non type3 messages (2"},
        {bytes(good.begin(), good.begin() + 60), "parser::parse_type3 cannot parse negotiate_flags"},
        {bytes(good.begin(), good.begin() + 40), "parser::parse_type3 cannot parse user_name"},
        {with_version_flag, "parser::parse_type3 cannot parse_version"},
        {user_past_end, "parser::parse_type3 cannot user"},
        {wrapping, "parser::parse_type3 cannot domain_name"},
        {without_version, "<no error>"},
        {user_at_end, "<no error>"},
    };
    for (const auto& [message, text] : rows)
        EXPECT_EQ(error_of([&] { parse3(message); }), text) << text;
    EXPECT_EQ(ntlm::parser::determine_type(not_ntlm), ntlm::none);
    EXPECT_EQ(ntlm::parser::determine_type(good), ntlm::authenticate);

    // A failed detection leaves the caller's texts alone.
    names n;
    // Called directly because parse3 would lose its strings when the exception leaves it.
    ntlm::AUTHENTICATE_MESSAGE out;
    EXPECT_THROW(ntlm::parser::parse_type3(not_ntlm, out, n.domain, n.workstation, n.user),
                 ntlm::parse_error);
    EXPECT_EQ(n, names{});
}

TEST(NtlmParser, Type1OemNamesOnlyWhenFlagged)
{
    bytes m = hvauth_test::type1(0x00003000 | ntlm::NTLMSSP_NEGOTIATE_VERSION);
    // Leaves room for the version at 32 to 39, so the payload starts at 40: "CORP" there and "PC1"
    // at 44.
    m.resize(40);
    const std::string payload = "CORPPC1";
    m.insert(m.end(), payload.begin(), payload.end());
    put16(m, 16, 4);
    put32(m, 20, 40);
    put16(m, 24, 3);
    put32(m, 28, 44);
    ntlm::NEGOTIATE_MESSAGE out;
    std::string domain = "unset", workstation = "unset";
    ntlm::parser::parse_type1(m, out, domain, workstation);
    EXPECT_EQ(domain, "CORP");
    EXPECT_EQ(workstation, "PC1");

    // The workstation descriptor is still filled in, but with its flag cleared the parser must not
    // touch that string.
    put32(m, 12, 0x00001000); // domain only
    domain = workstation = "unset";
    ntlm::parser::parse_type1(m, out, domain, workstation);
    EXPECT_EQ(domain, "CORP");
    EXPECT_EQ(workstation, "unset");

    // Offset 40 plus length 40 is 80, beyond the 47 bytes of the message.
    put16(m, 16, 40); // domain runs past the end
    EXPECT_EQ(error_of([&] { ntlm::parser::parse_type1(m, out, domain, workstation); }),
              "parser::parse_type1 cannot domain_name");
    EXPECT_EQ(error_of([&] { ntlm::parser::parse_type1(hvauth_test::type2(), out, domain, workstation); }),
              "parser::parse_type1 cannot parse non type1 messages (2");
    // Twenty bytes include the domain's length but cut off its offset, so the descriptor itself
    // cannot be read.
    EXPECT_EQ(error_of([&] {
                  ntlm::parser::parse_type1(bytes(m.begin(), m.begin() + 20), out, domain, workstation);
              }),
              "parser::parse_type1 cannot parse domain_name");
}

// Names come out by bit position: 0x80000800 lists bit 11 before bit 31. The last check requires a
// name for each of the 32 bits.
TEST(NtlmParser, FlagNamesLowestBitFirst)
{
    EXPECT_EQ(ntlm::dump_negotiate_flags(0x00000201),
              (std::vector<std::string>{"NTLMSSP_NEGOTIATE_UNICODE", "NTLMSSP_NEGOTIATE_NTLM"}));
    EXPECT_EQ(ntlm::dump_negotiate_flags(0x80000800),
              (std::vector<std::string>{"negotiate_flag_anonymous", "NTLMSSP_NEGOTIATE_56"}));
    EXPECT_TRUE(ntlm::dump_negotiate_flags(0).empty());
    EXPECT_EQ(ntlm::dump_negotiate_flags(0xFFFFFFFF).size(), 32u);
}

} // namespace
