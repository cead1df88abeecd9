#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace protocol::html {

struct attribute {
    std::u16string name;  // ASCII letters lower-cased
    std::u16string value; // as written, quotes removed, references undecoded
};

enum class token_type : std::int32_t {
    none = 0,
    doctype = 1,
    start_tag = 2,
    end_tag = 3,
    character = 4,
    comment = 5,
    eof = 6,
};

struct token {
    token_type type = token_type::none;
    bool adapted = false;
    std::uint64_t begin = 0; // source range in the input, set by get_token
    std::uint64_t end = 0;
    bool force_quirks = false;
    std::u16string name; // tag name, DOCTYPE name, or the characters
    std::vector<attribute> attributes;
    std::u16string public_identifier;
    std::u16string system_identifier;
    bool self_closing = false;
    std::u16string comment;

    // Back to the cleared record; texts keep their storage for reuse.
    void clear()
    {
        type = token_type::none;
        adapted = false;
        begin = end = 0;
        force_quirks = false;
        name.clear();
        attributes.clear();
        public_identifier.clear();
        system_identifier.clear();
        self_closing = false;
        comment.clear();
    }
};

// Field by field, so that tokens queued in the tokenizer trade their storage
// instead of copying it.
inline void swap(token& a, token& b) noexcept
{
    using std::swap;
    swap(a.type, b.type);
    swap(a.adapted, b.adapted);
    swap(a.begin, b.begin);
    swap(a.end, b.end);
    swap(a.force_quirks, b.force_quirks);
    a.name.swap(b.name);
    a.attributes.swap(b.attributes);
    a.public_identifier.swap(b.public_identifier);
    a.system_identifier.swap(b.system_identifier);
    swap(a.self_closing, b.self_closing);
    a.comment.swap(b.comment);
}

struct token_factory {
    static token make_token_character(char16_t unit)
    {
        token t;
        t.type = token_type::character;
        t.name.assign(1, unit);
        return t;
    }
};

} // namespace protocol::html
