#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The general JSON reader behind the configuration files that are walked
// member by member (and behind cfg::json). Integers are told apart from
// numbers with a fraction or exponent; object keys are unique and iterate in
// byte order.
namespace cfg::json_reader {

using document = nlohmann::json;

// Parses `text`; on failure returns nothing and describes the fault (a
// position, never the text itself) in `fault`.
std::optional<document> parse(const std::string& text, std::string& fault);

// True for an integer that the reader holds as a signed 32-bit value.
bool is_int(const document& v);
// The integer of a value for which is_int() holds.
std::int32_t get_int(const document& v);

// "line L, column C" of a byte offset within `text`.
std::string position(const std::string& text, std::size_t offset);

} // namespace cfg::json_reader
