#include "adblock/list_check.h"

#include "adblock/filter.h"
#include "adblock/item.h"
#include "adblock/loader.h"

#include <algorithm>
#include <boost/locale/utf.hpp>

namespace zradb {

namespace {

constexpr std::string_view blanks = " \t\v\f\r";

bool valid_utf8(std::string_view line)
{
    using traits = boost::locale::utf::utf_traits<char>;
    auto p = line.begin();
    while (p != line.end()) {
        const auto c = traits::decode(p, line.end());
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
            return false;
    }
    return true;
}

// An element-hiding rule: optional domains, the separator, a selector. The
// selector may hold blanks ("div > a"), the domains may not.
bool hiding_rule(std::string_view line)
{
    for (const std::string_view separator : {"#@#", "##"}) {
        const auto at = line.find(separator);
        if (at == std::string_view::npos)
            continue;
        const auto selector = line.substr(at + separator.size());
        return line.substr(0, at).find_first_of(blanks) == std::string_view::npos &&
               selector.find_first_not_of(blanks) != std::string_view::npos;
    }
    return false;
}

// Bytes a request address never holds as written (they are percent-escaped):
// blanks and other control bytes, markup and quotes.
bool never_in_address(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F || c == '<' || c == '>' || c == '"';
}

// A request filter the loader would index. The parser takes nearly any text,
// but one holding such a byte could never match: that is prose, a web page
// or a hosts file, not a filter.
bool request_filter(const filter_parser& parser, std::string_view line)
{
    if (line.starts_with("@@"))
        line.remove_prefix(2);
    if (line.empty() || std::any_of(line.begin(), line.end(), never_in_address))
        return false;
    std::string lowered(line);
    to_lower_ascii(lowered);
    filter parsed;
    return parser.parse_expression(lowered, parsed);
}

} // namespace

list_check check_list(std::string_view content)
{
    list_check result;
    if (content.empty()) {
        result.problem = "the file is empty";
        return result;
    }
    if (const auto nul = content.find('\0'); nul != std::string_view::npos) {
        const auto line = 1 + std::count(content.begin(), content.begin() + nul, '\n');
        result.problem = "not text: line " + std::to_string(line) + " holds a NUL byte";
        return result;
    }
    if (!is_text_list(content)) {
        result.problem = "not text: most lines hold control bytes or malformed UTF-8";
        return result;
    }

    const filter_parser parser("");
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        auto line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!valid_utf8(line)) {
            result.problem = "not text: line " + std::to_string(number) + " is not valid UTF-8";
            return result;
        }
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.find_first_not_of(blanks) == std::string_view::npos)
            continue;
        // The same order of tests as the loader's.
        if (line.find("[Adblock") != std::string_view::npos)
            ++result.lines.headers;
        else if (line.starts_with('!'))
            ++result.lines.comments;
        else if (line.find("##") != std::string_view::npos || line.find("#@#") != std::string_view::npos)
            ++(hiding_rule(line) ? result.lines.filters : result.lines.other);
        else
            ++(request_filter(parser, line) ? result.lines.filters : result.lines.other);
    }

    const auto& l = result.lines;
    const auto counted = l.filters + l.comments + l.headers + l.other;
    if (l.other * 2 > counted)
        result.problem = "most lines are neither filters, comments nor headers (" + std::to_string(l.other) +
                         " of " + std::to_string(counted) + ")";
    else if (l.filters == 0)
        result.problem = "the list holds no filter";
    return result;
}

} // namespace zradb
