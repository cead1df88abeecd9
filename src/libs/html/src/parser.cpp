/*
 * Runs a text/html body through a tree builder on behalf of an adapter. parse_and_adapt() turns
 * the body and its charset into an input, opens an output on out_body in the same encoding and
 * lets the builder join the two; the result says whether the page was changed.
 */
#include "html/parser.h"

#include "html/input.h"
#include "html/tree_builder.h"

#include <string_view>

namespace protocol::html {

namespace {

// Tries the needle at each offset and folds only A to Z, so "Text/HTML; charset=utf-8" matches at
// offset 0. The needle itself has to stay in lower case.
bool contains_text_html(const std::string& content_type)
{
    static constexpr std::string_view needle = "text/html";
    if (content_type.size() < needle.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= content_type.size(); ++i) {
        std::size_t j = 0;
        for (; j < needle.size(); ++j) {
            char c = content_type[i + j];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 0x20);
            if (c != needle[j])
                break;
        }
        if (j == needle.size())
            return true;
    }
    return false;
}

} // namespace

parser::parser(std::shared_ptr<localization::factory> factory, std::shared_ptr<adapter> a,
               unchanged_output unchanged)
    : factory_(std::move(factory)), adapter_(std::move(a)), unchanged_(unchanged)
{
}

bool parser::parse_and_adapt(const std::string& content_type, const std::string& charset,
                             const std::shared_ptr<const std::string>& body, std::string& out_charset,
                             std::shared_ptr<std::string>& out_body)
{
    if (!contains_text_html(content_type))
        return false;
    auto in = input_factory::create(factory_, charset, body);
    auto out = output_factory::create(factory_, in->encoding, out_body);
    tree_builder builder(in, out, unchanged_ == unchanged_output::page);
    const bool changed = builder.build(adapter_);
    // The charset is reported only for a changed page. An unchanged one leaves out_charset alone,
    // and its body is dropped only under unchanged_output::none.
    if (changed)
        out_charset = narrow_name(in->encoding.name);
    else if (unchanged_ == unchanged_output::none)
        out_body.reset();
    return changed;
}

std::shared_ptr<iparser> parser_factory::create_parser(std::shared_ptr<localization::factory> factory,
                                                       std::shared_ptr<adapter> a, unchanged_output unchanged)
{
    return std::make_shared<parser>(std::move(factory), std::move(a), unchanged);
}

} // namespace protocol::html
