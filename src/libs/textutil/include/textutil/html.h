#pragma once

#include <string>
#include <string_view>

namespace textutil {

// The entity for a character that cannot stand as itself in HTML text or a
// quoted attribute, or nullptr.
inline const char* html_entity_of(char c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    default:
        return nullptr;
    }
}

inline void html_escape_append(std::string& out, std::string_view text)
{
    // Runs without a special character go in at once.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const char* entity = html_entity_of(text[i])) {
            out.append(text.data() + run, i - run);
            out += entity;
            run = i + 1;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

inline std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    html_escape_append(out, text);
    return out;
}

} // namespace textutil
