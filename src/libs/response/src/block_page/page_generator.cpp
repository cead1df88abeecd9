/*
 * Fills {{name}} placeholders in a page in two ways. page_generator looks each name up in a map
 * while it walks the text; page_template walks the text once, when it is built, and afterwards
 * only joins literal runs with numbered values. Both share walk_placeholders, and neither searches
 * inserted values for further placeholders.
 */
#include "response/block_page/page_generator.h"

#include "textutil/html.h"

#include <optional>

namespace br {

void html_escape_append(std::string& out, std::string_view text)
{
    textutil::html_escape_append(out, text);
}

std::string html_escape(std::string_view text)
{
    return textutil::html_escape(text);
}

// Escapes the value so that it shows as text, while set_direct stores ready markup unchanged. Both
// write the same map, and a later call for a name replaces the earlier value.
void page_generator::set_macro(const std::string& name, std::string_view value)
{
    macros_[name] = html_escape(value);
}

void page_generator::set_direct(const std::string& name, std::string value)
{
    macros_[name] = std::move(value);
}

namespace {

// Walks `page` for "{{name}}" placeholders: `literal` gets the text kept as
// written, `placeholder` each one `find` knows (by its answer). An unknown
// name keeps its braces and the walk goes on one character further, so a
// stray "{{" cannot hide a real placeholder after it.
template <class Find, class Literal, class Placeholder>
void walk_placeholders(std::string_view page, Find find, Literal literal, Placeholder placeholder)
{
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
        const auto found = find(page.substr(open + 2, close - open - 2));
        if (!found) {
            // Only one brace is passed on. In "{{{{X}}" the names "{{X" and "{X" are unknown, so
            // two braces go out as literals before X itself is found.
            literal(page.substr(pos, open + 1 - pos));
            pos = open + 1;
            continue;
        }
        literal(page.substr(pos, open - pos));
        placeholder(found);
        pos = close + 2;
    }
    literal(page.substr(pos));
}

} // namespace

std::string page_generator::expand(std::string_view page) const
{
    std::string out;
    out.reserve(page.size() + 512);
    walk_placeholders(
        page,
        [&](std::string_view name) {
            const auto it = macros_.find(name);
            return it == macros_.end() ? nullptr : &it->second;
        },
        [&](std::string_view text) { out.append(text); }, [&](const std::string* value) { out += *value; });
    return out;
}

page_template::page_template(std::string_view page, const std::vector<macro>& macros)
{
    const auto find = [&](std::string_view name) -> const macro* {
        for (const auto& m : macros) {
            if (m.name == name) {
                return &m;
            }
        }
        return nullptr;
    };
    std::size_t run = 0; // start of the current literal run in text_
    const auto close_run = [&](const std::optional<std::size_t>& slot) {
        // Pieces hold offsets, not pointers, because text_ may move as it grows.
        piece p;
        p.begin = static_cast<std::uint32_t>(run);
        p.size = static_cast<std::uint32_t>(text_.size() - run);
        p.has_slot = slot.has_value();
        p.slot = static_cast<std::uint32_t>(slot.value_or(0));
        pieces_.push_back(p);
        run = text_.size();
    };
    walk_placeholders(
        page, find, [&](std::string_view text) { text_.append(text); },
        [&](const macro* m) {
            // Fixed text joins the current run. "Hi {{A}}, v{{V}}!" with A in slot 2 and V fixed
            // as "9" gives "Hi " with slot 2, then ", v9!" with no slot.
            if (m->fixed != nullptr) {
                text_ += *m->fixed;
            } else {
                close_run(m->slot);
            }
        });
    close_run(std::nullopt);
}

// Appends to out without escaping. values must reach the highest slot used, and out must not be a
// value this page reads.
void page_template::expand(const std::string* values, std::string& out) const
{
    for (const auto& p : pieces_) {
        out.append(text_.data() + p.begin, p.size);
        if (p.has_slot) {
            out += values[p.slot];
        }
    }
}

} // namespace br
