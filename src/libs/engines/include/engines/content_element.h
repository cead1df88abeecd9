#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One row of the file-type database in memory, and the column texts it is
// read from.
namespace vq::content {

struct bytes_pattern {
    std::uint64_t offset = 0; // where the bytes must stand in the data
    std::string bytes;        // at least one byte
    bool operator==(const bytes_pattern&) const = default;
};

struct element {
    std::string id;
    std::vector<std::string> extensions;
    std::vector<bytes_pattern> patterns; // empty for a text format
    std::vector<std::string> strings;
};

// Column texts: extensions and strings are entries joined with "|"; patterns
// are "offset|HEX" specifications joined with ",".
struct element_convertor {
    // Replace `out` with the entries of `text` cut at "|" (empty entries
    // kept, so an empty text gives one empty entry).
    static void string_to_extensions(const std::string& text, std::vector<std::string>& out);
    static void string_to_asciistrings(const std::string& text, std::vector<std::string>& out);
    // Appends the patterns of `text`; throws on a malformed pattern.
    static void string_to_bytes(const std::string& text, std::vector<bytes_pattern>& out);

    static void extensions_to_string(const std::vector<std::string>& list, std::string& out);
    static void asciistrings_to_string(const std::vector<std::string>& list, std::string& out);
    static void bytes_to_string(const std::vector<bytes_pattern>& patterns, std::string& out);
};

} // namespace vq::content
