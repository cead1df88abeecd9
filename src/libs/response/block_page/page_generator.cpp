/*
 * Fills the placeholders of a block page from a map of named values. The two setters write to the
 * same map, so the last value set for a name wins, and expand only reads it.
 */
#include "response/block_page/page_generator.h"

namespace br {

// Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void page_generator::set_macro(const std::string& name, std::string_view value)
{
    macros_[name] = html_escape(value);
}

void page_generator::set_direct(const std::string& name, std::string value)
{
    macros_[name] = std::move(value);
}

std::string page_generator::expand(std::string_view page) const
{
    std::string out;
    out.reserve(page.size() + 512);
    std::size_t pos = 0;
    while (pos < page.size()) {
        const auto open = page.find("{{", pos);
        if (open == std::string_view::npos) {
            break;
        }
        const auto close = page.find("}}", open + 2);
        if (close == std::string_view::npos) {
            break;
        }
        // With A set to 1, "{{x {{A}}" first looks up "x {{A", which is unknown. One brace is
        // copied, the next search finds "{{A}}", and the result is "{{x 1".
        const auto it = macros_.find(page.substr(open + 2, close - open - 2));
        if (it == macros_.end()) {
            // Keep the braces and look again one character further, so a
            // stray "{{" cannot hide a real placeholder after it.
            out.append(page.substr(pos, open + 1 - pos));
            pos = open + 1;
            continue;
        }
        out.append(page.substr(pos, open - pos));
        out += it->second;
        pos = close + 2;
    }
    // Copies the rest, including a "{{" that is never closed.
    out.append(page.substr(pos));
    return out;
}

} // namespace br
