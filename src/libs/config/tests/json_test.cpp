/*
 * Checks how JSON text becomes typed values, how those values convert back to C++ types, and how
 * the file reader limits size. Failures are compared by their full message, which error_of takes
 * from the exception. The parsing tests work on literals. The file tests use a sample_tree as a
 * scratch folder and write their own files into it, each write replacing the previous content.
 */
#include "config/json.h"
#include "kernel_daemon/file_reader.h"
#include "sample_tree.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using cfg::json::array;
using cfg::json::object;
using cfg::json::value;

// Returns the message of the exception f throws, or an empty string when it throws nothing, so a
// call that wrongly succeeds fails the comparison with the expected text. Exceptions not derived
// from std::exception pass through.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Wraps the number 1 in the given count of objects: nested(2) is {"a":{"a":1}}, and nested(0) is a
// bare 1.
std::string nested(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    for (int i = 0; i < levels; ++i)
        text += "}";
    return text;
}

TEST(json_object, remaps_the_five_kinds_and_refuses_the_rest)
{
    const auto o = object::from_string(R"({"s":"x","n":-1,"b":true,"o":{"k":7}})");
    EXPECT_EQ(static_cast<std::string>(o["s"]), "x");
    // Numbers are read as unsigned 64-bit, so -1 becomes 2^64 - 1. An upper limit checked later
    // therefore refuses negative input too, as with bypass_duration in the policy tests.
    EXPECT_EQ(static_cast<std::uint64_t>(o["n"]), 18446744073709551615u); // sign-extended
    EXPECT_TRUE(static_cast<bool>(o["b"]));
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<object>(o["o"])["k"]), 7u);

    const struct {
        const char* text;
        std::string message;
    } rows[] = {
        {R"({"a":1.5})", "json::object::remap_value - cannot remap valuea"},
        {R"({"a":1e3})", "json::object::remap_value - cannot remap valuea"},
        {R"({"list":[]})", "json::object::remap_value - cannot remap valuelist"},
        {R"({"z":null})", "json::object::remap_value - cannot remap valuez"},
        // Beyond the reader's 32-bit integers: refused, never truncated.
        {R"({"big":4294967296})", "json::object::remap_value - cannot remap valuebig"},
        {R"({"o":{"deep":[1]}})", "json::object::remap_value - cannot remap valuedeep"},
        {"[]",
         "cannot create object from string (text of 2 bytes): top-level value is array at line 1, column 1"},
        {"{\n \"a\": tru }",
         "cannot create object from string (text of 13 bytes): syntax error at line 2, column 10"},
        {"", "cannot create object from string (text of 0 bytes): syntax error at line 1, column 1"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_of([&] { object::from_string(r.text); }), r.message) << r.text;
}

TEST(json_object, nesting_depth)
{
    // Eight nested objects are the deepest accepted; the ninth is refused.
    EXPECT_NO_THROW(object::from_string(nested(8)));
    EXPECT_EQ(error_of([] { object::from_string(nested(9)); }),
              "json::remap - too deep json object hierarchy detected");
    // Array elements start one level down.
    EXPECT_NO_THROW(array::from_string("[" + nested(7) + "]"));
    // The array uses up one level, so eight objects inside it make nine.
    EXPECT_EQ(error_of([] { array::from_string("[" + nested(8) + "]"); }),
              "json::remap - too deep json object hierarchy detected");
}

TEST(json_object, accessors_and_serialization)
{
    const auto o = object::from_string(R"({"n":2,"b":false})");
    // Reading a missing key throws; it does not create an empty entry.
    EXPECT_EQ(error_of([&] { o["missing"]; }), "json::object::operator - cannot find attribute missing");
    // Conversions are strict: a value converts only to its own kind, so the number 2 is not true
    // and false is not 0. The message prints every field of the value, with unused ones as zero or
    // empty.
    EXPECT_EQ(error_of([&] { static_cast<bool>(o["n"]); }),
              "json::value - type is not bool, type - value_decimal, s_ - , d_ - 2, b_ - 0, o_ - ");
    EXPECT_EQ(error_of([&] { static_cast<std::string>(o["b"]); }),
              "json::value - type is not string, type - value_bool, s_ - , d_ - 0, b_ - 0, o_ - ");
    EXPECT_EQ(error_of([&] { static_cast<object>(o["n"]); }),
              "json::value - type is not object, type - value_decimal, s_ - , d_ - 2, b_ - 0, o_ - ");
    EXPECT_EQ(error_of([&] { static_cast<std::uint64_t>(o["b"]); }),
              "json::value - type is not decimal, type - value_bool, s_ - , d_ - 0, b_ - 0, o_ - ");
    // Entries come out in key order, not input order, so b precedes n, with nothing between them.
    EXPECT_EQ(o.serialize(), "( key => b, value => type - value_bool, s_ - , d_ - 0, b_ - 0, o_ - )"
                             "( key => n, value => type - value_decimal, s_ - , d_ - 2, b_ - 0, o_ - )");
    value odd;
    // A kind outside the enumeration prints as "default" and does not throw.
    odd.type = static_cast<value::kind>(9);
    EXPECT_EQ(odd.serialize(), "type - default, s_ - , d_ - 0, b_ - 0, o_ - ");

    object copy = o;
    // Inserting under an existing key replaces the whole value. d_ falls from 2 to 0, so nothing
    // of the old number remains beside the new text.
    copy.insert("n", value::make_string("now text"));
    EXPECT_EQ(static_cast<std::string>(copy["n"]), "now text");
    EXPECT_EQ(copy["n"].d_, 0u);
}

TEST(json_array, elements_and_failures)
{
    // Elements keep their order, and one array may mix kinds.
    const auto a = array::from_string(R"([1,"s",{"b":true},false])");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a.items[0].type, value::value_decimal);
    EXPECT_EQ(a.items[1].type, value::value_string);
    EXPECT_EQ(a.items[2].type, value::value_object);
    EXPECT_EQ(a.items[3].type, value::value_bool);

    // An array directly inside an array is refused. The element index counts from 0, so [2] is
    // element 1, and the message gives the text's length in place of its content.
    EXPECT_EQ(error_of([] { array::from_string("[1,[2]]"); }),
              "json::object::remap_value - cannot remap value array at element 1 of (text of 7 bytes)");
    EXPECT_EQ(error_of([] { array::from_string("[null]"); }),
              "json::object::remap_value - cannot remap value null at element 0 of (text of 6 bytes)");
    EXPECT_EQ(
        error_of([] { array::from_string("{}"); }),
        "cannot create array from string (text of 2 bytes): top-level value is object at line 1, column 1");
}

TEST(json_files, messages_name_the_file_never_its_content)
{
    const cfg::test::sample_tree tree;
    // The sample has no f.json, so the first two calls meet a missing file.
    const auto p = tree.path("f.json");
    EXPECT_EQ(error_of([&] { object::from_file(p); }),
              "json::object::from_file - file '" + p + "' does not exist or is not accessible");
    EXPECT_EQ(error_of([&] { array::from_file(p); }),
              "json::array::from_file - file '" + p + "' does not exist or is not accessible");

    tree.write("f.json", "{\"bind_pass\": \"s3cr3t\",\n \"x\": }");
    const auto message = error_of([&] { object::from_file(p); });
    EXPECT_EQ(message, "cannot create object from string file '" + p + "': syntax error at line 2, column 7");
    // States the rule on its own, so it still holds if the wording expected above is changed.
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos);

    // One element that is not a string fails the whole list.
    tree.write("f.json", R"(["a", 2])");
    EXPECT_EQ(error_of([&] { cfg::json::load_string_array(p); }),
              "json::value - type is not string, type - value_decimal, s_ - , d_ - 2, b_ - 0, o_ - ");
    // The result keeps file order and duplicates; nothing is sorted or merged.
    tree.write("f.json", R"(["b", "a", "b"])");
    EXPECT_EQ(cfg::json::load_string_array(p), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(file_reader, size_limit)
{
    const cfg::test::sample_tree tree;
    const auto p = tree.path("big");
    // The file does not exist yet, so this is the open failure and not the size failure.
    EXPECT_EQ(error_of([&] { vq::file::reader(p).read(1048576); }),
              "file::reader cannot open file '" + p + "'");
    // The limit is inclusive: 1048576 bytes are read in full, and one byte more is refused, not
    // cut short.
    tree.write("big", std::string(1048576, 'x'));
    EXPECT_EQ(vq::file::reader(p).read(1048576).size(), 1048576u);
    tree.write("big", std::string(1048577, 'x'));
    EXPECT_EQ(error_of([&] { vq::file::reader(p).read(1048576); }),
              "file::reader file '" + p + "' is bigger than limit 1048576");
}

} // namespace
