#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace br {

// Every character that could end a text or attribute value, open markup or
// start an entity, written as an entity.
std::string html_escape(std::string_view text);
// The same, appended to `out`.
void html_escape_append(std::string& out, std::string_view text);

// The macro values of one block page. Outside values are stored escaped;
// values the responder composed itself go in as they are.
class page_generator {
public:
    void set_macro(const std::string& name, std::string_view value);
    void set_direct(const std::string& name, std::string value);

    // Replaces each "{{NAME}}" of a known macro in one left-to-right pass;
    // substituted text is never scanned again, so a value cannot pull in other
    // values. Unknown placeholders stay as written.
    std::string expand(std::string_view page) const;

private:
    std::map<std::string, std::string, std::less<>> macros_;
};

// A page whose placeholders were looked up once, when it was built: literal
// runs and numbered slots. Expanding it gives the bytes page_generator gives
// when exactly the named macros are set, without searching the page again.
class page_template {
public:
    // One macro the page may name. A `fixed` value is the same for every
    // expansion (already in its final form) and becomes part of the literal
    // text; otherwise placeholders of `name` take values[slot].
    struct macro {
        std::string_view name;
        std::size_t slot = 0;
        const std::string* fixed = nullptr;
    };

    page_template() = default;
    page_template(std::string_view page, const std::vector<macro>& macros);

    // Appends the page with values[slot] in each placeholder; `values` holds
    // at least as many texts as the highest slot named plus one.
    void expand(const std::string* values, std::string& out) const;

    // Bytes of the page with every slot empty.
    std::size_t literal_size() const { return text_.size(); }

private:
    struct piece {
        std::uint32_t begin = 0; // into text_
        std::uint32_t size = 0;
        std::uint32_t slot = 0; // after the literal run
        bool has_slot = false;
    };

    std::string text_;
    std::vector<piece> pieces_;
};

} // namespace br
