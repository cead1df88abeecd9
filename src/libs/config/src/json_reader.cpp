#include "config/json_reader.h"

#include <limits>

namespace cfg::json_reader {

std::string position(const std::string& text, std::size_t offset)
{
    if (offset > text.size())
        offset = text.size();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::optional<document> parse(const std::string& text, std::string& fault)
{
    try {
        return document::parse(text);
    } catch (const document::parse_error& e) {
        // e.byte counts from 1 and points just past the offending byte.
        const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
        fault = "syntax error at " + position(text, at);
    } catch (const document::exception& e) {
        fault = "unreadable JSON text";
    }
    return std::nullopt;
}

bool is_int(const document& v)
{
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

std::int32_t get_int(const document& v)
{
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

} // namespace cfg::json_reader
