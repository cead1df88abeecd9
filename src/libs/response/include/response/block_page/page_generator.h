#pragma once

#include <map>
#include <string>
#include <string_view>

namespace br {

// Every character that could end a text or attribute value, open markup or
// start an entity, written as an entity.
std::string html_escape(std::string_view text);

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

} // namespace br
