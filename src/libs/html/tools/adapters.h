#pragma once
// Adapters and set-up shared by the html_adapt utility, the parser benchmark
// and the fuzz target. Not part of the library.

#include "html/tree_builder.h"
#include "localization/factory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace html_tools {

// Changes nothing: the page must come back byte for byte.
class unchanged_adapter final : public protocol::html::adapter {
public:
    bool adapt(protocol::html::token&) override { return false; }
    void eof(std::u16string&) override {}
};

// Hides start tags whose id, or one of whose class words, is listed, by
// replacing their style with display:none. It never reads the text of
// character tokens; `reads_text` says whether it asks for it all the same.
class hiding_adapter final : public protocol::html::adapter {
public:
    hiding_adapter(std::set<std::u16string> ids, std::set<std::u16string> classes, bool reads_text = true)
        : ids_(std::move(ids)), classes_(std::move(classes)), reads_text_(reads_text)
    {
    }

    bool wants_character_text() const override { return reads_text_; }

    bool adapt(protocol::html::token& t) override
    {
        if (t.type != protocol::html::token_type::start_tag || !matches(t))
            return false;
        std::erase_if(t.attributes, [](const protocol::html::attribute& a) { return a.name == u"style"; });
        t.attributes.push_back({u"style", u"display:none;"});
        ++hidden;
        return true;
    }

    void eof(std::u16string& text) override { text = u"<!-- hidden elements: " + count_text() + u" -->"; }

    std::size_t hidden = 0;

private:
    static bool space(char16_t c)
    {
        return c == u' ' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r';
    }

    bool matches(const protocol::html::token& t) const
    {
        for (const auto& a : t.attributes) {
            if (a.name == u"id" && ids_.count(a.value))
                return true;
            if (a.name == u"class") {
                std::size_t i = 0;
                while (i < a.value.size()) {
                    while (i < a.value.size() && space(a.value[i]))
                        ++i;
                    std::size_t j = i;
                    while (j < a.value.size() && !space(a.value[j]))
                        ++j;
                    if (j > i && classes_.count(a.value.substr(i, j - i)))
                        return true;
                    i = j;
                }
            }
        }
        return false;
    }

    std::u16string count_text() const
    {
        std::u16string out;
        for (char c : std::to_string(hidden))
            out.push_back(static_cast<char16_t>(c));
        return out;
    }

    std::set<std::u16string> ids_;
    std::set<std::u16string> classes_;
    bool reads_text_ = true;
};

inline std::u16string widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// The codec factory wants the path of a data file whose folder becomes ICU's
// data folder; Debian's ICU carries its data built in, so a placeholder in a
// private folder will do, and the folder goes once the factory is made.
inline std::shared_ptr<localization::factory> make_codec_factory()
{
    char pattern[] = "/tmp/hv_html_icuXXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made)
        throw std::runtime_error("cannot make a folder for the ICU data placeholder");
    const std::filesystem::path dir = made;
    std::ofstream(dir / "icudt51l.dat") << "placeholder";
    std::shared_ptr<localization::factory> f;
    try {
        f = std::make_shared<localization::factory>((dir / "icudt51l.dat").wstring());
    } catch (...) {
        std::filesystem::remove_all(dir);
        throw;
    }
    std::filesystem::remove_all(dir);
    return f;
}

} // namespace html_tools
