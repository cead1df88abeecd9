/*
 * Converts between delimited text and the lists of extensions, strings and byte patterns that make
 * up an element. Lists are separated by bars; a byte pattern is written as a decimal offset, a bar
 * and hex digits, with commas between patterns. The writers use the same separators as the
 * readers.
 */
#include "engines/content_element.h"

#include "textutil/hex.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace vq::content {

namespace {

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        // Neighbouring separators give empty parts: "a||b" splits into three. An empty text gives
        // one empty part, not an empty list.
        const auto end = text.find(separator, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string join(const std::vector<std::string>& list, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += separator;
        out += list[i];
    }
    return out;
}

} // namespace

void element_convertor::string_to_extensions(const std::string& text, std::vector<std::string>& out)
{
    // Replaces the old content of out. An empty text leaves one empty entry, which matches no
    // file, since the analyzers skip the comparison when the file has no extension.
    out = split(text, '|');
}

void element_convertor::string_to_asciistrings(const std::string& text, std::vector<std::string>& out)
{
    out = split(text, '|');
}

void element_convertor::string_to_bytes(const std::string& text, std::vector<bytes_pattern>& out)
{
    // Without this return, split would yield one empty pattern, and the test for two parts would
    // throw. Unlike the other readers, this one appends to out, so patterns read before a throw
    // remain there.
    if (text.empty())
        return;
    for (const auto& pattern : split(text, ',')) {
        const auto parts = split(pattern, '|');
        if (parts.size() != 2)
            throw std::runtime_error("engine_filetype - error: invalid patten specification found:" +
                                     pattern);
        const std::string& hex = parts[1];
        // Requiring two digits guarantees at least one byte per pattern, which
        // binary_analyzer::add relies on when it takes the first byte.
        if (hex.size() < 2)
            throw std::runtime_error("engine_filetype - error: invalid byte spec found (length / 2)");
        if (hex.size() % 2 != 0)
            throw std::runtime_error("engine_filetype - error: invalid byte spec found (length % 2)");
        bytes_pattern p;
        // Lenient on purpose: blanks and a sign are accepted, reading stops at
        // the first non-digit, and "-1" wraps to an offset beyond any data.
        p.offset = std::strtoull(parts[0].c_str(), nullptr, 10);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = textutil::hex_digit_value(hex[i]);
            const int lo = textutil::hex_digit_value(hex[i + 1]);
            if (hi < 0 || lo < 0)
                throw std::runtime_error("engine_filetype - error: invalid byte spec found (sscanf fails)");
            // Two digits make one byte: "4D" becomes 4 * 16 + 13 = 77.
            p.bytes += static_cast<char>(hi * 16 + lo);
        }
        out.push_back(std::move(p));
    }
}

void element_convertor::extensions_to_string(const std::vector<std::string>& list, std::string& out)
{
    out = join(list, '|');
}

void element_convertor::asciistrings_to_string(const std::vector<std::string>& list, std::string& out)
{
    out = join(list, '|');
}

void element_convertor::bytes_to_string(const std::vector<bytes_pattern>& patterns, std::string& out)
{
    static const char digits[] = "0123456789ABCDEF";
    out.clear();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(patterns[i].offset);
        out += '|';
        // The byte must be unsigned here: a negative char shifted right would index before the
        // digit table.
        for (const unsigned char b : patterns[i].bytes) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
    }
}

} // namespace vq::content
