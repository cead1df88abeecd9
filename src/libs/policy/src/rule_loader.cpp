/*
 * Sorts a policy's HTTP rules into one queue per kind, then hands them out one by one until each
 * queue is empty, so a loader serves a single pass. The rule text is both the pattern and the
 * answer. Methods and domains are brought to one case here and go out as case-sensitive, while
 * URLs and user agents keep their spelling and carry the policy's flag.
 */
#include "policy/rule_loader.h"

namespace br {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

} // namespace

rule_loader::rule_loader(bool ignore_case, const rule_http& rules) : ignore_case_(ignore_case)
{
    for (const auto& r : rules.urls)
        url_rules_.emplace(r, r);
    for (const auto& r : rules.useragents)
        useragent_rules_.emplace(r, r);
    for (const auto& r : rules.methods) {
        const auto text = upper(r);
        method_rules_.emplace(text, text);
    }
    for (const auto& r : rules.domains) {
        const auto text = lower(r);
        (text.starts_with('.') ? subdomain_rules_ : domain_rules_).emplace(text, text);
    }
}

bool rule_loader::take(queue& q, zrhttpb::bl::entry& e, bool ignore_case)
{
    if (q.empty()) {
        return false;
    }
    // An extracted node gives up its key as mutable, so both strings can be moved out.
    auto node = q.extract(q.begin());
    e.answer = std::move(node.mapped());
    e.pattern = std::move(node.key());
    e.ignore_case = ignore_case;
    return true;
}

bool rule_loader::get_url(zrhttpb::bl::entry& e)
{
    return take(url_rules_, e, ignore_case_);
}
bool rule_loader::get_method(zrhttpb::bl::entry& e)
{
    return take(method_rules_, e, false);
}
bool rule_loader::get_useragent(zrhttpb::bl::entry& e)
{
    return take(useragent_rules_, e, ignore_case_);
}
bool rule_loader::get_domain(zrhttpb::bl::entry& e)
{
    return take(domain_rules_, e, false);
}
bool rule_loader::get_subdomain(zrhttpb::bl::entry& e)
{
    return take(subdomain_rules_, e, false);
}

} // namespace br
