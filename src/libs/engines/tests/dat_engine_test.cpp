/*
 * Checks a binary database that maps domain names to masks: its name hash, the lookup by domain
 * suffix, and the refusal of damaged images. Tests build an image in memory from records,
 * optionally overwrite fields at known positions, write it to a temporary folder and open it
 * through the factory. A lookup test then compares answers, and a failure test compares the
 * exception text.
 */
#include "dat_writer.h"
#include "engines/dat_checker.h"
#include "engines/dat_engine.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace dat = categories::dat;
namespace fs = std::filesystem;

// Field positions inside an image.
constexpr std::size_t index_offset_at = 32;
constexpr std::size_t index_size_at = 40;
constexpr std::size_t data_offset_at = 48;
constexpr std::size_t data_size_at = 56;
// Entries of 24 bytes follow the 64-byte header, so entry 1 starts at 88. The tests below
// overwrite the hash at +0, the name length at +16 and the name offset at +20.
constexpr std::size_t entry_at(std::size_t i)
{
    return 64 + 24 * i;
}

// Gives each test a folder of its own. The process id keeps test programs running side by side
// apart, and the static counter does so for the tests within one program.
class dat_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("catdb_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& bytes)
    {
        const std::string path = (dir_ / ("db" + std::to_string(files_++) + ".dat")).string();
        catdb::write_file(path, bytes);
        return path;
    }

    // Validation is on by default, so an image has to pass the full check before any lookup is
    // tried.
    std::shared_ptr<dat::iengine> open(const std::vector<catdb::record>& records, bool validate = true)
    {
        return dat::factory::get_engine(write(catdb::build_image(records)), validate);
    }

    static std::string open_error(const std::string& path, bool validate)
    {
        try {
            dat::factory::get_engine(path, validate);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "opened";
    }

    fs::path dir_;
    int files_ = 0;
};

TEST(dat_name_hash, known_values)
{
    EXPECT_EQ(dat::name_hash(""), 5381u);
    EXPECT_EQ(dat::name_hash("abc"), 193485963u);
    // The character is added as a signed value: 5381 * 33 = 177573, and 0xFF counts as -1, which
    // gives 177572.
    EXPECT_EQ(dat::name_hash("\xFF"), 177572u);
    // Wraps modulo 2^64 rather than failing on long names.
    const std::string long_name(100, 'z');
    std::uint64_t h = 5381;
    for (char c : long_name) {
        h = h * 33 + static_cast<std::uint64_t>(c);
    }
    EXPECT_EQ(dat::name_hash(long_name), h);
}

TEST(dat_engine, split_domain_name_drops_empty_and_blank_labels)
{
    // Splitting does not touch the database, so a null one will do.
    const dat::engine engine(nullptr);
    using labels = std::vector<std::string>;
    EXPECT_EQ(engine.split_domain_name(".a..b."), (labels{"a", "b"}));
    EXPECT_EQ(engine.split_domain_name(" a\t. \r\nb\v\f"), (labels{"a", "b"}));
    EXPECT_EQ(engine.split_domain_name("a b.c"), (labels{"a b", "c"}));
    EXPECT_EQ(engine.split_domain_name(""), labels{});
    EXPECT_EQ(engine.split_domain_name(" . "), labels{});
}

TEST_F(dat_files, lookups_by_suffix_candidates)
{
    const auto engine = open({
        {"a.b", 2},
        {"x.a.b", 0}, // mask 0: defers to a.b
        {"localhost", 8},
        {"d", 16}, // a bare last label covers everything under it
        {"sub.c.d", 32},
        {"with.blank.b", 64},
    });
    // The answer carries the hash of the stored name that was hit, not of the domain asked for.
    const dat::answer ab{1, dat::name_hash("a.b"), 2};
    struct row {
        const char* domain;
        dat::answer expected;
    };
    // Longer suffixes are preferred, so "sub.c.d" answers 32 and not the 16 of "d". For "y.x.a.b"
    // the entry "x.a.b" has mask 0 and the search goes on to "a.b". A domain of one label gets no
    // answer even when it is stored, like "localhost". Case is not folded, and "xa.b" shows that
    // suffixes are cut at dots.
    const row rows[] = {
        {"", {}},
        {"localhost", {}},
        {"b", {}},
        {"a.b", ab},
        {"www.a.b", ab},
        {"x.a.b", ab},
        {"y.x.a.b", ab},
        {"A.B", {}},
        {"a.b.", ab},
        {"a..b", ab},
        {" a . b ", ab},
        {".a.b", ab},
        {"c.d", {1, dat::name_hash("d"), 16}},
        {"sub.c.d", {1, dat::name_hash("sub.c.d"), 32}},
        {"x.sub.c.d", {1, dat::name_hash("sub.c.d"), 32}},
        {"c.e", {}},
        {"ab", {}},
        {"xa.b", {}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(engine->analyze(r.domain), r.expected) << '"' << r.domain << '"';
    }
}

TEST_F(dat_files, equal_hashes_are_told_apart_by_bytes_and_first_entry_wins)
{
    // The first two letters add the same amount, 97 * 33 + 122 = 98 * 33 + 89 = 3323, and the rest
    // is equal. Without this collision the test would prove nothing.
    ASSERT_EQ(dat::name_hash("az.example"), dat::name_hash("bY.example"));
    const auto engine = open({
        {"az.example", 2},
        {"bY.example", 4},
        {"same.example", 8},
        {"same.example", 16},
    });
    EXPECT_EQ(engine->analyze("az.example").mask, 2u);
    EXPECT_EQ(engine->analyze("bY.example").mask, 4u);
    EXPECT_EQ(engine->analyze("www.bY.example").mask, 4u);
    EXPECT_EQ(engine->analyze("bz.example").found, 0u);
    EXPECT_EQ(engine->analyze("same.example").mask, 8u);

    // The first equal name decides even when its mask is 0.
    const auto deferring = open({{"same.example", 0}, {"same.example", 16}, {"example", 32}});
    // Consulting the second equal entry would give 16; the search moves on to the shorter name
    // instead.
    EXPECT_EQ(deferring->analyze("same.example").mask, 32u);
}

TEST_F(dat_files, large_databases_find_every_name)
{
    // Enough names for the bucketed search, with short names that crowd the
    // low hashes and colliding pairs that share a bucket.
    std::vector<catdb::record> records;
    for (int i = 0; i < 20000; ++i) {
        records.push_back(
            {"h" + std::to_string(i) + ".t" + std::to_string(i % 7), std::uint64_t{1} << (1 + i % 53)});
    }
    for (const char* tld : {"a", "b", "zz", "\xff\xfe"}) {
        records.push_back({tld, 4});
    }
    records.push_back({"az.example", 2});
    records.push_back({"bY.example", 8});
    const auto engine = open(records, false);
    for (const auto& r : records) {
        // A bare label needs something in front of it, since a domain of one label is not looked
        // up. The other names get a prefix to exercise the suffix search.
        const std::string domain = r.name.find('.') == std::string::npos ? "x." + r.name : "www." + r.name;
        ASSERT_EQ(engine->analyze(domain), (dat::answer{1, dat::name_hash(r.name), r.mask})) << domain;
    }
    EXPECT_EQ(engine->analyze("h20000.t0").found, 0u);
    // Both parts occur in the database, but h1 was stored under t1, as 1 % 7 = 1.
    EXPECT_EQ(engine->analyze("h1.t2").found, 0u);
}

TEST_F(dat_files, checker_failures)
{
    const std::string good = catdb::build_image({{"a.b", 2}, {"c.d", 4}});
    // Two entries of 24 bytes, and below two names of three bytes each.
    const std::uint64_t index_size = 48;
    const std::uint64_t data_size = 6;
    struct row {
        const char* what;
        std::string bytes;
        bool validate;
        std::string message;
    };
    auto with = [&](auto change) {
        std::string bytes = good;
        change(bytes);
        return bytes;
    };
    const std::string cp1 = "domains::dat::validate_offsets - failed checkpoint 1";
    const std::string cp3 = "domains::dat::validate_offsets - failed checkpoint 3";
    const std::string cp4 = "domains::dat::validate_offsets - failed checkpoint 4";
    const std::string cp5 = "domains::dat::validate_offsets - failed checkpoint 5";
    // An image of a given index size whose offsets agree.
    auto consistent = [&](std::uint64_t size) {
        // The start of the name area moves along with the index size, so the two still meet and
        // the size itself is what gets refused.
        return with([&](std::string& b) {
            catdb::put_u64(b, index_size_at, size);
            catdb::put_u64(b, data_offset_at, 64 + size);
        });
    };
    const row rows[] = {
        {"empty file", "", false, "dat::engine - sizeof header is too small"},
        {"header only", good.substr(0, 64), false, "dat::engine - sizeof header is too small"},
        {"one byte past header, bad magic", "X" + good.substr(1, 64), false,
         "dat::engine - invalid magic byte sequence"},
        {"lower-case magic", with([](std::string& b) { b[0] = 'v'; }), false,
         "dat::engine - invalid magic byte sequence"},
        {"index size 0", consistent(0), false, cp1},
        {"index ends one byte early",
         with([&](std::string& b) { catdb::put_u64(b, index_size_at, index_size - 1); }), false, cp1},
        {"index after data",
         with([&](std::string& b) { catdb::put_u64(b, index_offset_at, 64 + index_size + 1); }), false, cp1},
        {"index size 23", consistent(23), false, cp3},
        {"index size 25", consistent(25), false, cp3},
        {"index reaches past the file", with([&](std::string& b) {
             // 24000 is a multiple of 24, so the bounds of the file are the one thing violated.
             catdb::put_u64(b, index_size_at, 24000);
             catdb::put_u64(b, data_offset_at, 64 + 24000);
         }),
         false, "dat::engine - index lies outside the file"},
        {"index offset wraps", with([&](std::string& b) {
             // The offset is 2^64 - 24, and adding 48 wraps to 24, just where the name area is
             // said to start. The offsets agree with each other, so the file bounds must catch it.
             catdb::put_u64(b, index_offset_at, ~std::uint64_t{0} - 23);
             catdb::put_u64(b, index_size_at, 48);
             catdb::put_u64(b, data_offset_at, 24);
         }),
         false, "dat::engine - index lies outside the file"},
        {"name area reaches past the file",
         with([&](std::string& b) { catdb::put_u64(b, data_size_at, data_size + 1); }), false,
         "dat::engine - name area lies outside the file"},
        {"offset equals data size, length 0", with([&](std::string& b) {
             // An empty name at offset 6 does not reach past the 6-byte area, but its start must
             // lie inside. In the next case 4 + 3 = 7 runs one byte over.
             catdb::put_u32(b, entry_at(1) + 16, 0);
             catdb::put_u32(b, entry_at(1) + 20, data_size);
         }),
         true, cp4},
        {"name one byte past the area", with([&](std::string& b) { catdb::put_u32(b, entry_at(0) + 20, 4); }),
         true, cp5},
        {"hash of another name",
         with([&](std::string& b) { catdb::put_u64(b, entry_at(1), dat::name_hash("x.y")); }), true,
         "domains::dat::validator - index hash is different from actual hash of domain "},
    };
    for (const auto& r : rows) {
        std::string message = open_error(write(r.bytes), r.validate);
        // Which name entry 1 belongs to depends on the order of the entries in the image, so
        // either is accepted.
        if (r.what == std::string("hash of another name")) {
            // The message ends with the name found in the area.
            EXPECT_TRUE(message == r.message + "a.b" || message == r.message + "c.d") << message;
        } else {
            EXPECT_EQ(message, r.message) << r.what;
        }
    }
    EXPECT_EQ(open_error(write(good), true), "opened");
    const std::string missing = (dir_ / "missing.dat").string();
    EXPECT_EQ(open_error(missing, false), "the " + missing + " file does not exist or is not accessible");
}

TEST_F(dat_files, without_validation_broken_entries_are_skipped_not_read)
{
    std::string image = catdb::build_image({{"a.b", 2}, {"c.d", 4}, {"e.f", 8}});
    // Point the entry of the first sorted name far past the name area.
    catdb::put_u32(image, entry_at(0) + 20, 0xFFFFFF00u);
    // Added in 32 bits to a nonzero offset, this length would wrap to a small number and pass a
    // plain bounds test.
    catdb::put_u32(image, entry_at(1) + 16, 0xFFFFFFFFu);
    const auto engine = dat::factory::get_engine(write(image), false);
    int found = 0;
    for (const char* name : {"a.b", "c.d", "e.f"}) {
        // Two of three entries are damaged, so one name must remain; which one depends on the
        // sorting.
        found += static_cast<int>(engine->analyze(name).found);
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(open_error(write(image), true).rfind("domains::dat::validate_offsets - failed checkpoint", 0),
              0u);
}

TEST_F(dat_files, the_mapping_outlives_the_file_and_other_handles)
{
    const std::string path = write(catdb::build_image({{"a.b", 2}}));
    auto engine = dat::factory::get_engine(path, true);
    // On POSIX systems a mapped file stays readable through its mapping after its name is removed.
    fs::remove(path);
    EXPECT_EQ(engine->analyze("www.a.b").mask, 2u);
}

TEST(dat_checker, null_address_is_refused)
{
    try {
        dat::checker::check_db(nullptr, 1000, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "dat::engine - invalid address");
    }
}

} // namespace
