#pragma once

#include "adblock/element_hiding.h"
#include "adblock/scanner.h"
#include "html/tree_builder.h"

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zradb {
class itlds;
} // namespace zradb

namespace br {

// Names and values the token scanner compares with and writes.
inline constexpr std::u16string_view c_meta = u"meta";
inline constexpr std::u16string_view c_content = u"content";
inline constexpr std::u16string_view c_name = u"name";
inline constexpr std::u16string_view c_decription = u"description";
inline constexpr std::u16string_view c_keywords = u"keywords";
inline constexpr std::u16string_view c_input = u"input";
inline constexpr std::u16string_view c_type = u"type";
inline constexpr std::u16string_view c_hidden = u"hidden";
inline constexpr std::u16string_view c_value = u"value";
inline constexpr std::u16string_view c_title = u"title";
inline constexpr std::u16string_view c_alt = u"alt";
inline constexpr std::u16string_view c_data_context_item_title = u"data-context-item-title";
inline constexpr std::u16string_view c_href = u"href";
inline constexpr std::u16string_view c_script = u"script";
inline constexpr std::u16string_view c_noscript = u"noscript";
inline constexpr std::u16string_view c_style = u"style";
inline constexpr std::u16string_view c_id = u"id";
inline constexpr std::u16string_view c_class = u"class";
inline constexpr std::u16string_view c_display_none = u"display:none;";
inline constexpr std::u16string_view c_mangled = u"hvmangled";

// The attributes a hidden element loses: its style always, its id and
// class when they are to be mangled.
struct mangled_attribute {
    bool mangle_id = false;
    bool mangle_class = false;
    bool operator()(const protocol::html::attribute& a) const;
};

// Normalises `source` into `out`: runs of white space (and, with
// `split_links`, of URL punctuation) become one space, none at the ends.
void get_textual_payload(std::u16string_view source, std::u16string& out, bool split_links);
// The words of an id or class value, split at HTML white space.
void construct_attributes(std::u16string_view value, std::vector<std::u16string>& words);

// The adapter of one scanned page: collects the page's readable text and
// hides the elements that the element-hiding lists match, noting their
// filters in a comment at the end of the page. Used by one parse only.
class token_scanner final : public protocol::html::adapter {
public:
    bool adapt(protocol::html::token& t) override;
    void eof(std::u16string& out) override;
    bool wants_character_text() const override { return collect_text; }

    std::shared_ptr<zradb::url_scanner> url_scanner;
    std::shared_ptr<zradb::tag_scanner> tag_scanner;
    zradb::list_kinds enabled_kinds;
    std::string page_host;
    std::shared_ptr<zradb::itlds> tlds;
    std::list<std::u16string> texts;
    std::list<zradb::response::additional_info> matches;
    bool scan_javascript = false;
    bool scan_css = false;
    bool scan_links = false;
    bool parse_links = false;
    bool mangle_id = false;
    bool mangle_class = false;
    bool collect_text = false;
    bool in_script = false;
    bool in_style = false;

private:
    bool adapt_start_tag(protocol::html::token& t);
    void adapt_character(const protocol::html::token& t);
    bool hide_token(protocol::html::token& t) const;
    void collect_input_payload(const protocol::html::token& t);
    void append(std::u16string text);
};

// A filter text as it may stand inside an HTML comment: UTF-8 read as
// such (bad bytes become U+FFFD), "--" and ">" defused so the comment
// cannot be closed early.
std::u16string comment_safe_text(std::string_view filter);

} // namespace br
