/*
 * Checks that the text columns of a file_type table turn into offset/byte patterns and string
 * lists, and back, and that faulty text or a faulty database ends in an exception with a known
 * message. The convertor tests call the static functions directly. The loader tests have the
 * fixture write a temporary SQLite database, read it through load, and compare the elements or the
 * text caught by error_of.
 */
#include "content_db_fixture.h"
#include "engines/content_loader.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using vq::content::bytes_pattern;
using vq::content::element;
using vq::content::element_convertor;

// A call that returns normally gives "(no error)", so a refusal that does not happen shows up as a
// mismatch. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Elements keep the order of the callbacks. When read throws, those gathered so far are lost with
// the local vector, so no partial table is returned.
std::vector<element> load(const std::string& path)
{
    std::vector<element> out;
    vq::content::loader(path).read([&](element&& e) { out.push_back(std::move(e)); });
    return out;
}

TEST(content_convertor, reads_pattern_specifications)
{
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct row_case {
        const char* text;
        std::vector<bytes_pattern> expected;
        const char* error;
    };
    // A null error marks a row whose result is compared; otherwise the message alone is checked.
    // The offset is read as a leading number, so "+7x" gives 7 and "abc" gives 0. The text after
    // the bar is measured before it is decoded: "4D " has three characters and fails on its odd
    // length, while " 4" has two and fails as hex. A trailing comma leaves an empty last
    // specification, so that message ends at the colon.
    const row_case rows[] = {
        {"", {}, nullptr},
        {"0|4d5a,2|90", {{0, "\x4D\x5A"}, {2, "\x90"}}, nullptr},
        {"0|4D5A, 2|90", {{0, "\x4D\x5A"}, {2, "\x90"}}, nullptr},
        {"8|ff", {{8, "\xFF"}}, nullptr},
        {"abc|4D", {{0, "\x4D"}}, nullptr},
        {"-1|4D", {{max, "\x4D"}}, nullptr},
        {"+7x|4D", {{7, "\x4D"}}, nullptr},
        {"0|4D5A,", {}, "engine_filetype - error: invalid patten specification found:"},
        {"0|4D|5A", {}, "engine_filetype - error: invalid patten specification found:0|4D|5A"},
        {"4D5A", {}, "engine_filetype - error: invalid patten specification found:4D5A"},
        {"0|", {}, "engine_filetype - error: invalid byte spec found (length / 2)"},
        {"0|4", {}, "engine_filetype - error: invalid byte spec found (length / 2)"},
        {"0|4D5", {}, "engine_filetype - error: invalid byte spec found (length % 2)"},
        {"0|4D ", {}, "engine_filetype - error: invalid byte spec found (length % 2)"},
        {"0|4G", {}, "engine_filetype - error: invalid byte spec found (sscanf fails)"},
        {"0| 4", {}, "engine_filetype - error: invalid byte spec found (sscanf fails)"},
        {"0|4D,1|G0", {}, "engine_filetype - error: invalid byte spec found (sscanf fails)"},
    };
    for (const auto& r : rows) {
        std::vector<bytes_pattern> out;
        if (r.error) {
            EXPECT_EQ(error_of([&] { element_convertor::string_to_bytes(r.text, out); }), r.error) << r.text;
        } else {
            element_convertor::string_to_bytes(r.text, out);
            EXPECT_EQ(out, r.expected) << r.text;
        }
    }
}

TEST(content_convertor, cuts_lists_at_bars_keeping_empty_entries)
{
    using list = std::vector<std::string>;
    const std::pair<const char*, list> rows[] = {
        {"", {""}},
        {"png", {"png"}},
        {"jpg|jpeg", {"jpg", "jpeg"}},
        {"a||B|", {"a", "", "B", ""}},
    };
    for (const auto& [text, expected] : rows) {
        // The old entry must vanish, which shows that the output is replaced, not appended to. The
        // second call starts from the first one's result for the same reason.
        list out{"stale"};
        element_convertor::string_to_extensions(text, out);
        EXPECT_EQ(out, expected) << text;
        element_convertor::string_to_asciistrings(text, out);
        EXPECT_EQ(out, expected) << text;
    }
}

TEST(content_convertor, writes_texts_that_read_back_the_same)
{
    // The last pattern starts with a zero byte, so its length is given; built from the bare
    // literal it would be an empty string.
    const std::vector<bytes_pattern> patterns{
        {0, "\x4D\x5A"}, {8, "\xFF"}, {300, std::string("\x00\x7f\x80", 3)}};
    std::string text;
    element_convertor::bytes_to_string(patterns, text);
    EXPECT_EQ(text, "0|4D5A,8|FF,300|007F80");
    std::vector<bytes_pattern> back;
    element_convertor::string_to_bytes(text, back);
    EXPECT_EQ(back, patterns);

    element_convertor::bytes_to_string({}, text);
    EXPECT_EQ(text, "");
    element_convertor::extensions_to_string({"jpg", "jpeg"}, text);
    EXPECT_EQ(text, "jpg|jpeg");
    element_convertor::asciistrings_to_string({}, text);
    EXPECT_EQ(text, "");
}

TEST(content_loader, reads_rows_in_table_order_with_nulls_as_empty_texts)
{
    using content_test::row;
    const auto path = content_test::make_db({
        row{"exe", "Windows", "exe|dll", "0|4D5A,2|90", std::nullopt},
        row{"text", std::nullopt, std::nullopt, std::nullopt, "the|a"},
        row{"html", "", "html", "", "html|<"},
    });
    const auto elements = load(path);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].id, "exe");
    EXPECT_EQ(elements[0].extensions, (std::vector<std::string>{"exe", "dll"}));
    EXPECT_EQ(elements[0].patterns, (std::vector<bytes_pattern>{{0, "\x4D\x5A"}, {2, "\x90"}}));
    // The NULL column reads as an empty text, which a string list keeps as one empty entry, while
    // the pattern list stays empty.
    EXPECT_EQ(elements[0].strings, std::vector<std::string>{""});
    EXPECT_EQ(elements[1].extensions, std::vector<std::string>{""});
    EXPECT_TRUE(elements[1].patterns.empty());
    EXPECT_EQ(elements[1].strings, (std::vector<std::string>{"the", "a"}));
    EXPECT_TRUE(elements[2].patterns.empty());

    EXPECT_TRUE(load(content_test::make_db({})).empty());
}

TEST(content_loader, refuses_a_file_it_cannot_read_whole)
{
    const std::string sql = vq::content::loader::sql;
    const auto missing = content_test::temp_path("missing.sqlite");
    const auto no_table = content_test::make_db({}, "CREATE TABLE other (x TEXT)");
    const auto no_column =
        content_test::make_db({}, "CREATE TABLE file_type (id TEXT, name TEXT, extensions TEXT)");
    // The valid row comes first, so a loader that stopped quietly at the bad one would return one
    // element and no error.
    const auto bad_row = content_test::make_db(
        {content_test::binary("png", "png", "0|89504E47"), content_test::binary("bad", "", "0|4D5A,")});

    const std::pair<std::string, std::string> rows[] = {
        {missing, "content::db - can not open database " + missing + ", error 14"},
        {no_table, "content::statement - can not prepare sql statement " + sql + ", error 1"},
        {no_column, "content::statement - can not prepare sql statement " + sql + ", error 1"},
        {bad_row, "engine_filetype - error: invalid patten specification found:"},
    };
    for (const auto& [path, message] : rows)
        EXPECT_EQ(error_of([&] { load(path); }), message) << path;
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a read-only open never creates the file";
}

TEST(content_loader, a_damaged_table_is_an_error_not_the_end_of_the_rows)
{
    std::vector<content_test::row> rows;
    for (int i = 0; i < 400; ++i)
        rows.push_back(content_test::binary("type" + std::to_string(i), "ext", "0|" + std::string(64, 'A')));
    const auto path = content_test::make_db(rows);
    ASSERT_EQ(load(path).size(), 400u);

    // Page 1 holds the schema, so the statement still prepares; the table's
    // pages behind it are overwritten.
    {
        // Opening for reading and writing keeps the content; writing alone would truncate it. The
        // block closes the stream, so the junk is in the file before the next load.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        const std::string junk(8 * 4096, '\x5A');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // With position 0, rfind can match at the start alone, so this compares the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(
        error_of([&] { load(path); }).rfind("content::statement - can not read the next row, error 11", 0),
        0u)
        << error_of([&] { load(path); });
}

TEST(content_statement, refuses_a_column_beyond_the_row)
{
    const vq::content::db database(content_test::make_db({}));
    vq::content::statement s(database, "SELECT 'a', NULL");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.get_column_as_str(0), "a");
    EXPECT_EQ(s.get_column_as_str(1), "");
    // Two columns allow the indexes 0 and 1. The index equal to the count is refused, and the
    // message quotes that count.
    EXPECT_EQ(error_of([&] { s.get_column_as_str(2); }),
              "content::statement - the requested column number 2 is higher that maximum column number 2");
    EXPECT_FALSE(s.step());
}

} // namespace
