/*
 * Checks three layers of wire encoding against literal bytes: base64 text, BER elements, and the
 * LDAP bind messages built from such elements. Tables pair an input with its expected result, and
 * error texts are compared whole, so rewording an exception breaks a test here. The BER tests run
 * the reader over good and damaged input and then feed the writer's output back through it. The
 * LDAP tests fix the head of a bind request byte by byte, and the size calculation that tells a
 * receiver where a message ends.
 */
#include "hvauth/acceptor.h"
#include "hvauth/asn1.h"
#include "hvauth/base64.h"
#include "hvauth/dialer.h"

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>

namespace {

using bytes = std::vector<std::uint8_t>;

// Takes ints so that hex literals need no cast in the tables; a value above 255 would silently
// keep only its low byte.
bytes b(std::initializer_list<int> v)
{
    bytes out;
    for (int x : v)
        out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

bytes text_bytes(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

// Turns an exception into its text so that it can be compared. A call that returns normally gives
// "<no error>", and anything not derived from std::exception passes through to the test framework.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// --- Base64 --------------------------------------------------------------------

TEST(Base64, EncodesWithPaddingAndDecodesOnlyTheLeadingAlphabetRun)
{
    const auth::base64::encoder enc;
    const auth::base64::decoder dec;
    struct row {
        std::string label;
        std::string text;
        bytes decoded;
    };
    // Decoding ends at the first character outside the standard alphabet, without raising or
    // skipping it. An incomplete last group yields the whole bytes it holds: two characters carry
    // 12 bits and give one byte, a single one carries 6 and gives none. The NUL row passes its
    // length, 9, because the string would otherwise end before the NUL.
    const std::vector<row> decodes = {
        {"padded", "YWJj", text_bytes("abc")},
        {"one pad", "YWI=", text_bytes("ab")},
        {"same without pad", "YWI", text_bytes("ab")},
        {"two pads", "YQ==", text_bytes("a")},
        {"stops at blank", "YWJj ZGVm", text_bytes("abc")},
        {"stops at line break", "YWJj\r\nZGVm", text_bytes("abc")},
        {"stops at url-safe minus", "YWJj-ZGVm", text_bytes("abc")},
        {"stops at underscore", "YWJj_", text_bytes("abc")},
        {"leading invalid", "*YWJj", {}},
        {"empty", "", {}},
        {"five characters give three bytes", "YWJjZ", text_bytes("abc")},
        {"six give four", "YWJjZG", text_bytes("abcd")},
        {"single character gives nothing", "Y", {}},
        {"stops at an embedded NUL", std::string("YWJj\0ZGVm", 9), text_bytes("abc")},
    };
    for (const auto& r : decodes)
        EXPECT_EQ(dec.decode(r.text), r.decoded) << r.label;

    EXPECT_EQ(enc.encode(text_bytes("a")), "YQ==");
    EXPECT_EQ(enc.encode(text_bytes("ab")), "YWI=");
    EXPECT_EQ(enc.encode(text_bytes("abc")), "YWJj");
    EXPECT_EQ(enc.encode({}), "");
    // The bits split into the groups 62, 63 and 60, so this one pair covers both symbols that the
    // url-safe alphabet replaces.
    EXPECT_EQ(enc.encode(b({0xFB, 0xFF})), "+/8=");

    // The fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // 57 bytes make exactly 76 characters and 58 make 80, on either side of the usual MIME line
    // width, where a wrapping encoder would insert a break.
    for (std::size_t size : {0, 1, 2, 3, 57, 58, 300, 4000}) {
        bytes data(size);
        for (auto& x : data)
            x = static_cast<std::uint8_t>(rng());
        const std::string text = enc.encode(data);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(dec.decode(text), data) << size;
    }
}

TEST(Base64, RawRoutineCounts)
{
    // Both length functions include the closing zero byte: 4 bytes need 8 characters plus one. The
    // decoding figure is rounded up to whole groups, so five characters count as two groups, 6 + 1
    // = 7, although only three bytes come out.
    EXPECT_EQ(Base64encode_len(0), 1);
    EXPECT_EQ(Base64encode_len(4), 9);
    EXPECT_EQ(Base64decode_len("YWJjZ"), 7);
    EXPECT_EQ(Base64decode_len("=abc"), 1);
    unsigned char out[8];
    EXPECT_EQ(Base64decode(out, "YWI="), 2);
    EXPECT_EQ(out[2], 0); // closed by a zero byte that is not counted
}

// --- BER ----------------------------------------------------------------------

struct read_row {
    std::string label;
    bytes input;
    std::vector<asn1::element> elements; // read one after the other
    std::string error;                   // raised by the read after them, if any
    std::size_t left_after_error = 0;
};

// Peeks and then reads each expected element; equal results show that peeking consumes nothing.
// One further call must then return false at a clean end or raise the row's error.
TEST(Ber, ReaderTakesElementsOffTheFrontOrRaisesLeavingTheBufferAlone)
{
    // A first length byte of 0x80 announces no length bytes, so the value is empty and the two
    // zeros after it are read as an element of their own. The claim of eight length bytes is close
    // to 2^64, where adding it to a position would wrap around; it has to fail as too long
    // instead.
    const std::vector<read_row> rows = {
        {"empty", {}, {}, ""},
        {"empty sequence", b({0x30, 0x00}), {{0x30, 0, {}}}, ""},
        {"indefinite form reads as empty", b({0x04, 0x80, 0x00, 0x00}), {{0x04, 0, {}}, {0x00, 0, {}}}, ""},
        {"long form for a short value",
         b({0x04, 0x81, 0x03, 0x61, 0x62, 0x63}),
         {{0x04, 3, text_bytes("abc")}},
         ""},
        {"two elements",
         b({0x02, 0x01, 0x07, 0x04, 0x01, 0x41}),
         {{0x02, 1, b({0x07})}, {0x04, 1, text_bytes("A")}},
         ""},
        {"value too short",
         b({0x04, 0x05, 0x41, 0x42}),
         {},
         "element_reader::get_value - not enough bytes to read the value",
         4},
        {"tag alone", b({0x30}), {}, "element_reader::get_length - invalid start iterator", 1},
        {"length bytes missing",
         b({0x04, 0x84, 0x00, 0x00}),
         {},
         "element_reader::get_length - not enough bytes to read the multibyte length",
         4},
        {"4 GiB claim",
         b({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
         {},
         "element_reader::get_value - not enough bytes to read the value",
         7},
        {"eight length bytes claim",
         b({0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}),
         {},
         "element_reader::get_value - not enough bytes to read the value",
         10},
        {"second element broken",
         b({0x02, 0x01, 0x05, 0x04}),
         {{0x02, 1, b({0x05})}},
         "element_reader::get_length - invalid start iterator",
         1},
    };
    for (const auto& r : rows) {
        auto reader = asn1::reader_factory::get(r.input);
        for (const auto& want : r.elements) {
            asn1::element peeked, got;
            ASSERT_TRUE(reader->peek(peeked)) << r.label;
            ASSERT_TRUE(reader->read(got)) << r.label;
            EXPECT_EQ(peeked.tag, want.tag) << r.label;
            EXPECT_EQ(got.tag, want.tag) << r.label;
            EXPECT_EQ(got.length, want.length) << r.label;
            EXPECT_EQ(got.value, want.value) << r.label;
            EXPECT_EQ(peeked.value, got.value) << r.label;
        }
        // Recognisable contents that neither a clean end nor an error may overwrite.
        asn1::element untouched{0x55, 1, b({0x99})};
        if (r.error.empty()) {
            EXPECT_FALSE(reader->read(untouched)) << r.label;
            EXPECT_FALSE(reader->peek(untouched)) << r.label;
        } else {
            EXPECT_EQ(error_of([&] { reader->read(untouched); }), r.error) << r.label;
            // Runs after the failed read on purpose. Had that read taken the lone 0x30 of "tag
            // alone", this peek would find an empty buffer and return false instead of raising
            // again.
            EXPECT_EQ(error_of([&] { reader->peek(untouched); }), r.error) << r.label;
        }
        EXPECT_EQ(untouched.tag, 0x55) << r.label;
        EXPECT_EQ(untouched.value, b({0x99})) << r.label;
    }
}

TEST(Ber, WriterUsesTheMinimalDefiniteLength)
{
    auto w = asn1::writer_factory::get();
    // The sizes sit on both sides of each change of form: 127 is the last to fit the single length
    // byte, 128 needs 81 80, and 256 needs two length bytes.
    const std::vector<std::pair<std::size_t, bytes>> rows = {
        {0, b({0x04, 0x00})},
        {127, b({0x04, 0x7F})},
        {128, b({0x04, 0x81, 0x80})},
        {255, b({0x04, 0x81, 0xFF})},
        {256, b({0x04, 0x82, 0x01, 0x00})},
        {65536, b({0x04, 0x83, 0x01, 0x00, 0x00})},
    };
    for (const auto& [size, head] : rows) {
        const bytes value(size, 0x5A);
        const bytes out = w->write(0x04, value);
        // Has to stop the test on failure, since the comparison below reads head.size() bytes from
        // the output without checking its end.
        ASSERT_EQ(out.size(), head.size() + size) << size;
        EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin())) << size;
        // What the writer makes, the reader takes apart again.
        asn1::element e;
        ASSERT_TRUE(asn1::reader_factory::get(out)->read(e));
        EXPECT_EQ(e.value, value);
    }
}

TEST(Ber, NumericAndOctetStringHelpers)
{
    // Values are read as unsigned, so FF is 255 and not -1, and an empty value counts as 0. In the
    // nine-byte row the leading 01 is shifted out, leaving 42.
    const std::vector<std::pair<bytes, std::uint64_t>> numbers = {
        {b({0x02, 0x02, 0x01, 0x00}), 256},
        {b({0x02, 0x01, 0xFF}), 255},
        {b({0x02, 0x00}), 0},
        {b({0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x2A}), 42}, // only the last eight bytes count
    };
    for (const auto& [input, value] : numbers) {
        auto r = asn1::reader_factory::get(input);
        EXPECT_EQ(asn1::read_numeric(r, 0x02), value);
    }
    // With nothing left the reader itself returns false, but these helpers raise, because their
    // callers require the element.
    auto empty = asn1::reader_factory::get({});
    EXPECT_EQ(error_of([&] { asn1::read_numeric(empty, 0x02); }), "read_numeric - cannot read tlv for int");
    EXPECT_EQ(error_of([&] { asn1::read_octet_string(empty); }),
              "read_octet_string - cannot read tlv for string");

    auto wrong = asn1::reader_factory::get(b({0x02, 0x01, 0x05, 0x04, 0x01, 0x41}));
    EXPECT_EQ(error_of([&] { asn1::read_octet_string(wrong); }),
              std::string("read_octet_string - tlv tag is not \x04 but \x02"));
    // The element of the wrong tag is gone all the same.
    EXPECT_EQ(asn1::read_octet_string(wrong), text_bytes("A"));

    auto enumerated = asn1::reader_factory::get(b({0x02, 0x01, 0x00}));
    // The tag goes into the text as a raw character, not as a number, so the expected 0x0A appears
    // as a line break.
    EXPECT_EQ(error_of([&] { asn1::read_numeric(enumerated, 0x0A); }),
              std::string("read_numeric - tlv tag is not \n but \x02"));
}

// --- LDAP framing ---------------------------------------------------------------

TEST(LdapFraming, BindRequestBytes)
{
    const bytes type1(40, 0x4E);
    const bytes request = auth::ldap_bind_request(1, type1);
    ASSERT_EQ(request.size(), 68u);
    // Lengths nest: 0x36 = 54 covers the mechanism (12) and the token (42), 0x3D = 61 adds
    // version, empty name and the A3 header, and 0x42 = 66 adds the id and the 60 header. With the
    // outer two bytes that makes 68.
    bytes head =
        b({0x30, 0x42, 0x02, 0x01, 0x01, 0x60, 0x3D, 0x02, 0x01, 0x03, 0x04, 0x00, 0xA3, 0x36, 0x04, 0x0A});
    const bytes mech = text_bytes("GSS-SPNEGO");
    head.insert(head.end(), mech.begin(), mech.end());
    head.push_back(0x04);
    head.push_back(0x28);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), request.begin()));

    // A 300-byte token pushes every enclosing length past 127, so each of them takes the 82 form
    // with two length bytes.
    const bytes big = auth::ldap_bind_request(2, bytes(300, 0x33));
    ASSERT_EQ(big.size(), 336u);
    const bytes big_head = b({0x30, 0x82, 0x01, 0x4C, 0x02, 0x01, 0x02, 0x60, 0x82, 0x01, 0x45,
                              0x02, 0x01, 0x03, 0x04, 0x00, 0xA3, 0x82, 0x01, 0x3C, 0x04, 0x0A});
    EXPECT_TRUE(std::equal(big_head.begin(), big_head.end(), big.begin()));

    // Ids keep a positive sign: 128 is 00 80.
    const bytes id128 = auth::ldap_bind_request(128, type1);
    EXPECT_EQ(bytes(id128.begin() + 2, id128.begin() + 6), b({0x02, 0x02, 0x00, 0x80}));
}

TEST(LdapFraming, ParseSizeByFirstLengthOctet)
{
    // Six bytes are enough for the tag, the first length octet and up to four more. The total
    // includes the header: 81 C8 gives 3 + 200 = 203. The largest claim exceeds 32 bits, hence the
    // 64-bit result.
    const std::vector<std::pair<bytes, std::uint64_t>> rows = {
        {b({0x30, 0x0C, 0, 0, 0, 0}), 14},
        {b({0x30, 0x81, 0xC8, 0, 0, 0}), 203},
        {b({0x30, 0x82, 0x01, 0x4C, 0, 0}), 336},
        {b({0x30, 0x83, 0x01, 0x00, 0x00, 0}), 65541},
        {b({0x30, 0x84, 0x00, 0x00, 0x01, 0x00}), 262},
        {b({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}), 6 + 0xFFFFFFFFull},
        {b({0x30, 0x80, 0, 0, 0, 0}), 2},
    };
    for (const auto& [header, total] : rows)
        EXPECT_EQ(auth::stream::parse_size(header), total);
    // Five length bytes would not fit into the six-byte header, so this form is refused.
    EXPECT_THROW(auth::stream::parse_size(b({0x30, 0x85, 0, 0, 0, 0})), std::out_of_range);
}

} // namespace
