/*
 * Decides whether an element of an HTML page is hidden, using the element-hiding rules of a set of
 * list files. The kernel builds one matcher per file; each matcher pulls lines from its loader and
 * has hide_filter_parser sort them into four lists, blocking and exception rules for ids and for
 * classes. The lists are put in hash order once, at the end of construction, and lookups rely on
 * that order. An exception lifts only hits from its own file, because each matcher looks solely at
 * its own lists.
 */
#include "adblock/element_hiding.h"

#include <algorithm>
#include <stdexcept>

namespace zradb::response {

namespace {

constexpr const char* white_space = " \t\n\v\f\r";

std::string trim(std::string_view text)
{
    auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(white_space);
    return std::string(text.substr(first, last - first + 1));
}

// Folds ASCII letters only, independent of the locale; other bytes are compared as they stand.
char fold(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

class loader final : public iloader {
public:
    explicit loader(const std::string& path) : path_(path), stream_(path, std::ios::in | std::ios::binary)
    {
        // The exception passes through the kernel's constructor, so one list that cannot be opened
        // means no kernel at all, not one with fewer rules.
        if (!stream_)
            throw std::runtime_error("loader failed; cannot open file " + path);
        // The list is named by its file name alone: the end-of-page comment
        // must not show where the lists are installed.
        const auto slash = path.find_last_of("/\\");
        source_name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    }

    bool get_next(std::string& line) override
    {
        std::string text;
        while (std::getline(stream_, text)) {
            // The stream is binary, so a "\r\n" ending leaves its '\r' here; kept, it would become
            // part of the selector and the rule would match nothing.
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            // A returned line is never empty; the matcher reads line[0] without checking.
            if (text.empty())
                continue;
            // "##" also covers "###", "##." and "#@##"; "#@#." has no two adjacent '#' and needs
            // its own test.
            if (text.find("##") == std::string::npos && text.find("#@#.") == std::string::npos)
                continue;
            line = std::move(text);
            return true;
        }
        return false;
    }

    std::string get_source_name() const override { return source_name_; }

private:
    std::string path_;
    std::ifstream stream_;
    std::string source_name_;
};

class matcher final : public imatcher {
public:
    explicit matcher(const std::shared_ptr<iloader>& loader) : source_name_(loader->get_source_name())
    {
        hide_filter_parser parser;
        std::string line;
        while (loader->get_next(line)) {
            if (line.find("[Adblock") != std::string::npos || line[0] == '!')
                continue;
            // "#@##" does not contain "###", so an id exception gets past this test to its own
            // branch. Lines with another form, such as "##div", fit no branch and are dropped.
            if (line.find("###") != std::string::npos)
                parser.parse_id_hiding(line, black_ids_);
            else if (line.find("##.") != std::string::npos)
                parser.parse_class_hiding(line, black_classes_);
            else if (line.find("#@##") != std::string::npos)
                parser.parse_wl_id_hiding(line, white_ids_);
            else if (line.find("#@#.") != std::string::npos)
                parser.parse_wl_class_hiding(line, white_classes_);
        }
        // is_in_list does a binary search by hash, so all four lists must be sorted before the
        // first lookup.
        for (auto* list : {&black_ids_, &white_ids_, &black_classes_, &white_classes_})
            std::stable_sort(list->begin(), list->end(), hide_filter_comparator());
    }

    // Ids are tried before classes, and the first hit gives the reported rule. Any fitting
    // exception on any id or class of the element cancels the hit, even if a different value
    // caused it. `info` is changed only when 1 is returned.
    int analyze(const document_properties& page, const html_tag& tag, additional_info& info) const override
    {
        std::string rule;
        if (!in_list(page, tag.ids, black_ids_, rule) && !in_list(page, tag.classes, black_classes_, rule))
            return 0;
        std::string exception;
        if (in_list(page, tag.ids, white_ids_, exception) ||
            in_list(page, tag.classes, white_classes_, exception))
            return 0;
        info.matched_rules.push_back(std::move(rule));
        return 1;
    }

private:
    bool in_list(const document_properties& page, const std::vector<std::string>& values,
                 const hide_filter_list& list, std::string& out) const
    {
        for (const auto& value : values)
            if (is_in_list(page, value, list, out))
                return true;
        return false;
    }

    // Finds the first rule with this selector that applies on the page's host and writes
    // "source:selector" to `out`, which stays untouched on a miss. Selectors are stored in lower
    // case and compared byte for byte, so `value` must be in lower case to match.
    bool is_in_list(const document_properties& page, const std::string& value, const hide_filter_list& list,
                    std::string& out) const
    {
        if (value.empty() || list.empty())
            return false;
        std::uint64_t hash = selector_hash(value);
        auto first = std::lower_bound(
            list.begin(), list.end(), hash,
            [](const std::shared_ptr<hide_filter>& r, std::uint64_t h) { return r->hash < h; });
        // Different texts can share a hash, so the selector itself is compared too. The same
        // selector may also appear in several rules with different domains, so the loop goes on
        // when one does not apply.
        for (auto it = first; it != list.end() && (*it)->hash == hash; ++it) {
            const hide_filter& rule = **it;
            if (rule.selector != value || !applies(rule, page.host))
                continue;
            out = source_name_ + ":" + rule.selector;
            return true;
        }
        return false;
    }

    static bool applies(const hide_filter& rule, const std::string& host)
    {
        auto any = [&](const std::vector<std::string>& domains) {
            return std::any_of(domains.begin(), domains.end(),
                               [&](const std::string& d) { return ends_with_domain(host, d); });
        };
        if (!rule.domains.empty() && !any(rule.domains))
            return false;
        return rule.excluded_domains.empty() || !any(rule.excluded_domains);
    }

    std::string source_name_;
    hide_filter_list black_ids_, white_ids_, black_classes_, white_classes_;
};

class kernel final : public ikernel {
public:
    explicit kernel(const std::set<std::string>& files)
    {
        for (const auto& path : files) {
            auto file = loader_factory::get_loader(path);
            matchers_.push_back(matcher_factory::get_matcher(file));
        }
    }

    int analyze(const document_properties& page, const html_tag& tag, additional_info& info) const override
    {
        // Files are asked in the set's path order, and the first one that hides the element ends
        // the search, so at most one rule is reported.
        for (const auto& m : matchers_)
            if (m->analyze(page, tag, info) == 1)
                return 1;
        return 0;
    }

private:
    std::vector<std::shared_ptr<imatcher>> matchers_;
};

} // namespace

std::shared_ptr<ikernel> kernel_factory::get_instance(const std::set<std::string>& files)
{
    return std::make_shared<kernel>(files);
}

std::shared_ptr<iloader> loader_factory::get_loader(const std::string& path)
{
    return std::make_shared<loader>(path);
}

std::shared_ptr<imatcher> matcher_factory::get_matcher(const std::shared_ptr<iloader>& loader)
{
    return std::make_shared<matcher>(loader);
}

void hide_filter_parser::parse_id_hiding(const std::string& line, hide_filter_list& list) const
{
    parse_simple_hiding(line, list, "###");
}
void hide_filter_parser::parse_class_hiding(const std::string& line, hide_filter_list& list) const
{
    parse_simple_hiding(line, list, "##.");
}
void hide_filter_parser::parse_wl_id_hiding(const std::string& line, hide_filter_list& list) const
{
    parse_simple_hiding(line, list, "#@##");
}
void hide_filter_parser::parse_wl_class_hiding(const std::string& line, hide_filter_list& list) const
{
    parse_simple_hiding(line, list, "#@#.");
}

// Splits the line at the first separator: "example.com###Banner" gives the domain "example.com"
// and the selector "banner". The separator's own '#' or '.' is not stored, so the selector
// compares directly with an id or class name.
void hide_filter_parser::parse_simple_hiding(const std::string& line, hide_filter_list& list,
                                             std::string_view separator) const
{
    auto at = line.find(separator);
    if (at == std::string::npos)
        return;
    std::string selector = line.substr(at + separator.size());
    // Lookups compare one plain name, so a selector with combinators or attributes could never
    // match and is left out.
    if (is_css_selector(selector))
        return;
    for (char& c : selector)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto rule = std::make_shared<hide_filter>();
    parse_domains(line.substr(0, at), rule->domains, rule->excluded_domains);
    rule->hash = selector_hash(selector);
    rule->selector = std::move(selector);
    list.push_back(std::move(rule));
}

void hide_filter_parser::parse_domains(const std::string& text, std::vector<std::string>& domains,
                                       std::vector<std::string>& excluded_domains) const
{
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop; empty text gives one empty
    // piece, which is skipped.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string piece = trim(std::string_view(text).substr(start, comma - start));
        start = comma + 1;
        if (piece.empty())
            continue;
        if (piece[0] == '~')
            excluded_domains.push_back(piece.substr(1));
        else
            domains.push_back(std::move(piece));
    }
}

bool is_css_selector(std::string_view text)
{
    return text.find_first_of(" *+,:>[~") != std::string_view::npos;
}

// Polynomial hash that wraps modulo 2^64: "ad" gives 97 * 101 + 100 = 9897. Rules and looked-up
// values must both go through it.
std::uint64_t selector_hash(std::string_view text)
{
    std::uint64_t h = 0;
    // The cast through signed char gives bytes above 127 the same value whether plain char is
    // signed or not.
    for (char c : text)
        h = h * 101 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    return h;
}

bool compare_hash(const std::shared_ptr<hide_filter>& a, const std::shared_ptr<hide_filter>& b)
{
    return a->hash < b->hash;
}

// True when `host` is `domain` or lies below it, ignoring ASCII case. An empty domain fits every
// host.
bool ends_with_domain(std::string_view host, std::string_view domain)
{
    if (domain.empty())
        return true;
    if (host.size() < domain.size())
        return false;
    std::string_view tail = host.substr(host.size() - domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i)
        if (fold(tail[i]) != fold(domain[i]))
            return false;
    // The tail must start at a label: for "example.com", "a.example.com" has a '.' before it and
    // fits, while "badexample.com" has a 'd' there and does not.
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

} // namespace zradb::response
