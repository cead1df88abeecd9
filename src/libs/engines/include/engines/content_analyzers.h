#pragma once

#include "engines/content_element.h"
#include "engines/content_engines.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The two stages of file-type detection over the elements of the database.
namespace vq::content {

using candidates = std::vector<detection>;

class base_analyzer {
public:
    virtual ~base_analyzer() = default;
    // Whether the extension of `file_name` (after its last ".", ASCII
    // lower-cased, not empty) equals one of `extensions`.
    bool analyze_extensions(const std::vector<std::string>& extensions, std::string_view file_name) const;
};

// Byte patterns at fixed offsets within the head of the data.
class binary_analyzer : public base_analyzer {
public:
    static constexpr std::size_t head_limit = 255;

    void add(element e);
    // The list the head's first byte selects: the types whose first pattern
    // starts there, else the types whose first pattern lies further in.
    const std::vector<element>& list_for(unsigned char first_byte) const;
    candidates analyze_list(const std::vector<element>& elements, std::string_view file_name,
                            std::string_view head) const;

    std::map<unsigned char, std::vector<element>> by_first_byte;
    std::vector<element> at_offset;
};

// Word and character signatures of text formats.
class textual_analyzer : public base_analyzer {
public:
    struct signature {
        std::vector<std::string> words;
        std::vector<std::string> extensions;
        std::set<char> characters;
    };

    // Throws when a text type with the same identifier is already filed.
    void add(const element& e);
    candidates analyze_impl(std::string_view file_name, std::string_view data) const;

    std::map<std::string, signature> signatures;

private:
    // Every signature word once, with its slot in a per-call "found" table,
    // so a body's words are looked up as they are cut instead of collected.
    std::unordered_map<std::string, std::size_t> word_slots_;
    std::size_t longest_word_ = 0;
};

struct splitter {
    // The distinct words of `text`: pieces between separators of at least
    // three bytes, ASCII lower-cased, cut at their first zero byte.
    static void split_into_tree(std::string_view text, std::set<std::string>& words);
    // Calls `word` with each such piece, before lower-casing and with
    // repeats; `scratch` holds the lowered copy handed over.
    template <typename F>
    static void for_each_word(std::string_view text, std::size_t max_length, std::string& scratch, F&& word);
};

template <typename F>
void splitter::for_each_word(std::string_view text, std::size_t max_length, std::string& scratch, F&& word)
{
    static constexpr auto separators = [] {
        std::array<bool, 256> table{};
        for (const unsigned char c : std::string_view(" \t\r\n\\;!,.<>/?'\":[]{}()*&^%$#@~="))
            table[c] = true;
        return table;
    }();
    const auto take = [&](std::size_t start, std::size_t end) {
        if (end - start < 3)
            return;
        auto piece = text.substr(start, end - start);
        piece = piece.substr(0, piece.find('\0'));
        if (piece.size() > max_length)
            return;
        scratch.assign(piece);
        for (auto& c : scratch)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        word(std::as_const(scratch));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (separators[static_cast<unsigned char>(text[i])]) {
            take(start, i);
            start = i + 1;
        }
    }
    take(start, text.size());
}

struct storage {
    binary_analyzer binary;
    textual_analyzer textual;
};

} // namespace vq::content
