/*
 * Checks how the gzip and brotli codecs are chosen by name, how they pack and unpack, which input
 * they refuse and where their size limits lie. Input for gzip decoding is assembled here around
 * zlib's raw deflate, and packed gzip is read back with zlib's inflate, so an error shared by pack
 * and unpack cannot cancel itself out. Brotli input comes straight from the brotli library. The
 * fixture gives each of its tests a new work folder, which also shows whether a codec left
 * anything behind.
 */
#include "http/content_encoder.h"
#include "work_file.h"

#include <brotli/encode.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1048576;

// The folder is made before each test and deleted with all its contents afterwards, so tests
// cannot see each other's files.
class content_encoder_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so it needs a writable string and the final name is
        // read from that same string.
        std::string templ = (fs::temp_directory_path() / "content_encoder_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        folder = templ;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Every call must leave the work folder as it found it.
    void expect_folder_empty() const { EXPECT_TRUE(fs::is_empty(folder)) << folder; }

    std::string folder;
};

std::shared_ptr<const std::string> bytes(std::string s)
{
    return std::make_shared<const std::string>(std::move(s));
}

// The seed is fixed, so every run sees the same bytes. Random bytes hardly compress, which keeps
// the packed size close to n.
std::string random_bytes(std::size_t n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Appends whole lines until n is reached and then cuts to exactly n, which is why the reserve has
// room for one line more.
std::string html_text(std::size_t n)
{
    static const std::string line =
        "<p class=\"x\">Lorem ipsum dolor sit amet, consectetur adipiscing.</p>\n";
    std::string s;
    s.reserve(n + line.size());
    while (s.size() < n)
        s += line;
    s.resize(n);
    return s;
}

// Compresses with zlib directly: an independent producer for the decoder.
std::string deflate_raw(const std::string& in, int level)
{
    z_stream z{};
    // Negative window bits ask zlib for a bare deflate stream with no header or trailer;
    // gzip_member adds its own.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // With deflateBound bytes of room a single Z_FINISH call can complete, so Z_STREAM_END is
    // expected at once.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Low byte first, as the gzip trailer wants it: 0x01020304 is stored as 04 03 02 01.
void put_le32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One gzip member; `extra` bytes of FEXTRA padding let a test hit an exact size.
std::string gzip_member(const std::string& in, int level = Z_DEFAULT_COMPRESSION, std::size_t extra = 0)
{
    // The ten fixed header bytes. Flag 0x04 announces the extra field, whose two-byte length
    // follows low byte first, so extra may be at most 65535.
    std::string s = {'\x1f', '\x8b', '\x08', static_cast<char>(extra ? 0x04 : 0), 0, 0, 0, 0, 0, '\x03'};
    if (extra) {
        s.push_back(static_cast<char>(extra & 0xff));
        s.push_back(static_cast<char>((extra >> 8) & 0xff));
        s.append(extra, 'x');
    }
    s += deflate_raw(in, level);
    put_le32(s, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()))));
    // The trailer holds the checksum of the plain content and then its length, both taken before
    // compression.
    put_le32(s, static_cast<std::uint32_t>(in.size()));
    return s;
}

// A valid gzip member of exactly `total` bytes whose content is `in`.
std::string gzip_member_of_size(const std::string& in, std::size_t total)
{
    // Level 0 stores the data uncompressed, and padding does not alter that part. If bare is 100
    // and total is 150, extra is 48, and 100 + 2 + 48 gives 150 again.
    const std::size_t bare = gzip_member(in, 0).size();
    const std::size_t extra = total - bare - 2; // XLEN itself takes two bytes
    EXPECT_GT(total, bare + 2);
    EXPECT_LE(extra, 65535u);
    return gzip_member(in, 0, extra);
}

// Decodes with zlib's inflate, independently of the codec under test.
bool gunzip_independent(const std::string& in, std::string& out)
{
    z_stream z{};
    // 31 is 15 for the largest window plus 16 for the gzip format, so inflate also verifies the
    // header, checksum and length.
    if (inflateInit2(&z, 31) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char block[4096];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(block);
        z.avail_out = sizeof block;
        rc = inflate(&z, Z_NO_FLUSH);
        // Only the bytes written in this round are added. Output is appended, so the caller passes
        // an empty string.
        out.append(block, sizeof block - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    // Leftover input counts as failure too, so bytes after the first member are not overlooked.
    return rc == Z_STREAM_END && z.avail_in == 0;
}

std::string brotli_fast(const std::string& in)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(size, '\0');
    // Quality 1 keeps the megabyte cases quick. size is the room on entry and the number of bytes
    // written on return.
    EXPECT_TRUE(BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

} // namespace

TEST(content_encoder_factory_test, picks_codec_by_trimmed_lower_cased_name)
{
    struct row {
        const char* coding;
        const char* kind; // "gzip", "br" or "" for none
    };
    // Blanks are ignored around the name only: "g zip" and the list "gzip, br" select nothing.
    const std::vector<row> rows = {
        {"gzip", "gzip"}, {" GZIP ", "gzip"}, {"\tgzip\r\n", "gzip"}, {"br", "br"},
        {"Br", "br"},     {"deflate", ""},    {"x-gzip", ""},         {"identity", ""},
        {"", ""},         {"gzip, br", ""},   {"g zip", ""},
    };
    for (const auto& r : rows) {
        // The folder does not exist, yet choosing a codec must still succeed.
        auto codec = http::content_encoder_factory::get_instance(r.coding, "/nonexistent");
        const std::string kind = dynamic_cast<http::gzip_encoder*>(codec.get())     ? "gzip"
                                 : dynamic_cast<http::brotli_encoder*>(codec.get()) ? "br"
                                                                                    : "";
        EXPECT_EQ(kind, r.kind) << '"' << r.coding << '"';
        // A codec of some third type would also have an empty kind; this line tells it apart from
        // null.
        EXPECT_EQ(codec == nullptr, kind.empty());
    }
}

TEST_F(content_encoder_test, gzip_work_file_name_is_a_lower_case_uuid_in_the_folder)
{
    const std::string a = http::gzip_encoder::generate_path(folder);
    const std::string b = http::gzip_encoder::generate_path(folder);
    EXPECT_NE(a, b);
    // One slash, 36 characters of UUID and three of ".gz". It has to be an ASSERT because the
    // lines below index into the name.
    ASSERT_EQ(a.size(), folder.size() + 1 + 36 + 3);
    EXPECT_EQ(a.substr(0, folder.size() + 1), folder + "/");
    const std::string name = a.substr(folder.size() + 1);
    for (std::size_t i = 0; i < 36; ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(name[i], '-');
        else
            EXPECT_TRUE((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')) << name;
    }
    EXPECT_EQ(name[14], '4'); // version 4
    EXPECT_EQ(name.substr(36), ".gz");
}

// The gzip work file: created private (0600 whatever the umask), never over
// a name that exists (a file, or a link pointing elsewhere), removed at the end.
TEST_F(content_encoder_test, gzip_work_file_is_new_private_and_removed)
{
    const std::string path = folder + "/work.gz";
    // With a mask of 0 nothing is taken off the requested mode, so 0600 must come from create()
    // itself. The old mask is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(0);
    {
        // The inner scope matters: its end runs the destructor, which removes the file.
        http::detail::work_file file(path);
        const int fd = file.create();
        ::umask(old_mask);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ::close(fd);
    }
    EXPECT_FALSE(fs::exists(path));

    // A file already there is neither opened nor removed.
    {
        std::ofstream(path) << "someone else's";
    }
    {
        http::detail::work_file file(path);
        // After a failed create() the destructor must not unlink, or it would delete a file that
        // belongs to someone else.
        EXPECT_LT(file.create(), 0);
    }
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 14u);
    fs::remove(path);

    // A link to a file that does not exist yet is not followed.
    const std::string target = folder + "/elsewhere";
    // The link dangles, so a plain O_CREAT would create its target. O_EXCL refuses any link at
    // that name.
    fs::create_symlink(target, path);
    {
        http::detail::work_file file(path);
        EXPECT_LT(file.create(), 0);
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(content_encoder_test, gzip_round_trip_through_the_work_folder)
{
    http::gzip_encoder codec(folder);
    // One byte, short text, data that hardly shrinks and a large body that shrinks well.
    for (const std::string& body :
         {std::string("a"), html_text(200), random_bytes(100 * 1024), html_text(MiB)}) {
        auto packed = codec.pack(bytes(body));
        ASSERT_NE(packed, nullptr) << body.size();
        ASSERT_GE(packed->size(), 2u);
        EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");
        std::string independent;
        EXPECT_TRUE(gunzip_independent(*packed, independent));
        EXPECT_EQ(independent, body);
        auto unpacked = codec.unpack(packed);
        ASSERT_NE(unpacked, nullptr);
        EXPECT_EQ(*unpacked, body);
        expect_folder_empty();
    }
}

TEST_F(content_encoder_test, gzip_packs_an_empty_body_as_a_valid_empty_stream)
{
    http::gzip_encoder codec(folder);
    auto packed = codec.pack(bytes(""));
    // Even an empty body must become a complete gzip stream, with header and trailer, and not
    // null.
    ASSERT_NE(packed, nullptr);
    std::string independent = "not touched";
    independent.clear();
    EXPECT_TRUE(gunzip_independent(*packed, independent));
    EXPECT_EQ(independent, "");
    auto unpacked = codec.unpack(packed);
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(*unpacked, "");
    expect_folder_empty();
}

TEST_F(content_encoder_test, gzip_unpack_cases)
{
    const std::string hello = "hello, world\n";
    const std::string whole = gzip_member(html_text(5000));
    std::string bad_crc = gzip_member(hello);
    // The trailer is the last eight bytes with the checksum first, so size() - 6 is the third
    // checksum byte.
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    struct row {
        const char* what;
        std::string input;
        bool decodes;
        std::string expected;
    };
    // Input without the gzip signature comes back as it is. Once the signature is there, damage
    // gives null and no partial output. The corrupt row states its length of 14 because the
    // literal contains zero bytes.
    const std::vector<row> rows = {
        {"plain text passes through", "just text, no signature", true, "just text, no signature"},
        {"empty body", "", true, ""},
        {"two members", gzip_member("abc") + gzip_member("def"), true, "abcdef"},
        {"truncated member", whole.substr(0, whole.size() / 2), false, ""},
        {"member without its trailer", whole.substr(0, whole.size() - 8), false, ""},
        {"checksum mismatch", bad_crc, false, ""},
        {"corrupt deflate data", std::string("\x1f\x8b\x08\x00\0\0\0\0\0\x03\xff\xff\xff\xff", 14), false,
         ""},
    };
    http::gzip_encoder codec(folder);
    for (const auto& r : rows) {
        auto out = codec.unpack(bytes(r.input));
        if (r.decodes) {
            ASSERT_NE(out, nullptr) << r.what;
            EXPECT_EQ(*out, r.expected) << r.what;
        } else {
            EXPECT_EQ(out, nullptr) << r.what;
        }
        expect_folder_empty();
    }
}

TEST_F(content_encoder_test, gzip_input_limit_is_ten_mebibytes)
{
    // This leaves 45760 bytes up to the limit, which the extra field can fill since it holds up to
    // 65535.
    const std::string content = random_bytes(10440000);
    http::gzip_encoder codec(folder);

    auto at_limit = bytes(gzip_member_of_size(content, 10485760));
    ASSERT_EQ(at_limit->size(), 10485760u);
    auto out = codec.unpack(at_limit);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, content);

    // The content is the same and only the padding is one byte longer, so nothing but the input
    // size can cause the refusal.
    auto over = bytes(gzip_member_of_size(content, 10485761));
    ASSERT_EQ(over->size(), 10485761u);
    EXPECT_EQ(codec.unpack(over), nullptr);
    expect_folder_empty();
}

TEST_F(content_encoder_test, gzip_decoded_output_stops_at_ten_mebibytes)
{
    http::gzip_encoder codec(folder);
    // Zeros pack very small, so the decoded size is what meets the limit here, not the input size.
    auto at_cap = codec.unpack(bytes(gzip_member(std::string(10485760, '\0'), 9)));
    ASSERT_NE(at_cap, nullptr);
    EXPECT_EQ(at_cap->size(), 10485760u);

    EXPECT_EQ(codec.unpack(bytes(gzip_member(std::string(10485761, '\0'), 9))), nullptr);

    // A bomb: about 100 KiB that would inflate to 100 MiB.
    const std::string bomb = gzip_member(std::string(100 * MiB, '\0'), 9);
    // Shows that the input is far below the input limit, so the refusal has to come from the
    // output cap.
    ASSERT_LT(bomb.size(), 200u * 1024);
    EXPECT_EQ(codec.unpack(bytes(bomb)), nullptr);
    expect_folder_empty();
}

TEST_F(content_encoder_test, gzip_without_a_usable_work_folder_gives_null)
{
    http::gzip_encoder codec(folder + "/missing");
    EXPECT_EQ(codec.unpack(bytes(gzip_member("abc"))), nullptr);
    EXPECT_EQ(codec.pack(bytes("abc")), nullptr);
    // The parent folder is still empty, so the codec did not create the missing one either.
    expect_folder_empty();
}

TEST_F(content_encoder_test, brotli_decoding_room_grows_one_two_four_mebibytes)
{
    struct row {
        std::size_t decoded;
        bool decodes;
    };
    // The sizes lie on each step and one byte past it. 4 MiB still decodes, 4 MiB + 1 does not.
    const std::vector<row> rows = {
        {1, true},       {MiB, true},     {MiB + 1, true},      {2 * MiB, true},  {2 * MiB + 1, true},
        {3 * MiB, true}, {4 * MiB, true}, {4 * MiB + 1, false}, {5 * MiB, false},
    };
    http::brotli_encoder codec(folder);
    for (const auto& r : rows) {
        const std::string content = html_text(r.decoded);
        auto out = codec.unpack(bytes(brotli_fast(content)));
        if (r.decodes) {
            ASSERT_NE(out, nullptr) << r.decoded;
            // Comparing inside EXPECT_TRUE keeps megabytes of content out of a failure message.
            EXPECT_TRUE(*out == content) << r.decoded;
        } else {
            EXPECT_EQ(out, nullptr) << r.decoded;
        }
    }
}

TEST_F(content_encoder_test, brotli_undecodable_bodies_give_null)
{
    const std::string good = brotli_fast(html_text(10000));
    http::brotli_encoder codec(folder);
    // Unlike gzip, brotli does not pass foreign input through: an empty or plain text body gives
    // null.
    EXPECT_EQ(codec.unpack(bytes("")), nullptr);
    EXPECT_EQ(codec.unpack(bytes("plain text is not brotli")), nullptr);
    EXPECT_EQ(codec.unpack(bytes(good.substr(0, good.size() / 2))), nullptr);
}

TEST_F(content_encoder_test, brotli_round_trip)
{
    http::brotli_encoder codec(folder);
    // The empty body belongs here because its packed form must not be empty: unpack refuses zero
    // bytes.
    for (const std::string& body :
         {std::string(), std::string("hello"), html_text(100 * 1024), random_bytes(64 * 1024)}) {
        auto packed = codec.pack(bytes(body));
        ASSERT_NE(packed, nullptr) << body.size();
        auto unpacked = codec.unpack(packed);
        ASSERT_NE(unpacked, nullptr) << body.size();
        EXPECT_EQ(*unpacked, body);
    }
    EXPECT_TRUE(fs::is_empty(folder));
}
