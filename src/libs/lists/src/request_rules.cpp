/*
 * Answers a request with the text of the first rule it meets. The constructor drains the rule
 * source into exact-match maps for methods and hosts and into maps of compiled expressions for
 * URLs and user agents. Analysis then tries method, host, parent domains, URL and user agent in
 * that order and stops at the first hit. An empty string means that no rule matched.
 */
#include "lists/request_rules.h"

#include "kernel_daemon/zrlog.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace zrhttpb::bl {

engine::engine(iloader& source)
{
    // A fresh entry each round keeps a field the source leaves unset from inheriting the previous
    // rule's value. A repeated pattern keeps its last answer.
    for (entry e; source.get_method(e); e = entry{}) {
        methods_.insert_or_assign(e.pattern, e.answer);
    }
    for (entry e; source.get_domain(e); e = entry{}) {
        domains_.insert_or_assign(e.pattern, e.answer);
    }
    for (entry e; source.get_subdomain(e); e = entry{}) {
        subdomains_.insert_or_assign(e.pattern, e.answer);
        // ".b.c" also covers the host b.c itself.
        if (!e.pattern.empty()) {
            // This loop runs after the domain loop, so ".b.c" replaces the answer of an exact rule
            // for "b.c". The check for an empty pattern keeps substr(1) from throwing.
            domains_.insert_or_assign(e.pattern.substr(1), e.answer);
        }
    }
    for (entry e; source.get_url(e); e = entry{}) {
        add_pattern(url_patterns_, e);
    }
    for (entry e; source.get_useragent(e); e = entry{}) {
        add_pattern(user_agent_patterns_, e);
    }
}

void engine::add_pattern(pattern_map& map, const entry& e)
{
    if (e.pattern.empty()) {
        return;
    }
    boost::regex expression;
    try {
        // The pattern is compiled as written; case-insensitive rules get the
        // flag rather than a lower-cased text, which would change escapes like \D.
        expression.assign(e.pattern,
                          e.ignore_case ? boost::regex::perl | boost::regex::icase : boost::regex::perl);
    } catch (const std::exception&) {
        return; // a rule that does not compile is left out
    }
    // The expression was compiled first, so a broken rule leaves no entry behind. The flag is part
    // of the key: the same text with and without case gives two rules, while a true duplicate only
    // updates the answer.
    auto [it, added] = map.try_emplace(pattern_key{e.pattern, e.ignore_case});
    if (added) {
        it->second.expression = std::move(expression);
    }
    it->second.answer = e.answer;
}

// The expression must match the whole subject, so a rule for part of a URL needs wildcards around
// it. A null result keeps "no match" apart from a rule with an empty answer.
const std::string* engine::first_match(const pattern_map& map, const std::string& subject)
{
    for (const auto& [key, rule] : map) {
        try {
            if (boost::regex_match(subject, rule.expression)) {
                return &rule.answer;
            }
        } catch (const std::exception& error) {
            // Too complex a match counts as no match for this rule.
            if (!rule.reported.exchange(true)) {
                // The exchange returns the old flag, so a rule that keeps failing is logged once,
                // not on each request.
                ZRLOG_WARN << "zrhttpb::bl::engine::analyze - rule '" << key.text
                           << "' skipped: " << error.what();
            }
        }
    }
    return nullptr;
}

std::string engine::analyze(const item& request) const
{
    if (!request.method.empty()) {
        if (const auto it = methods_.find(request.method); it != methods_.end()) {
            return it->second;
        }
    }
    if (!request.host.empty()) {
        const std::string& host = request.host;
        if (const auto it = domains_.find(host); it != domains_.end()) {
            return it->second;
        }
        // Labels after the first, empty ones kept by the split but adding
        // nothing to a candidate: a.b.c.d tries .b.c.d, .c.d, .d.
        std::vector<std::string_view> labels;
        labels.reserve(8);
        for (std::size_t start = 0;;) {
            const auto dot = host.find('.', start);
            labels.emplace_back(
                std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        std::string candidate;
        // Longest candidate first, so the most specific parent wins. "a..b.c" tries .b.c twice,
        // then .c.
        for (std::size_t first = 1; first < labels.size(); ++first) {
            candidate.clear();
            for (std::size_t i = first; i < labels.size(); ++i) {
                if (!labels[i].empty()) {
                    candidate += '.';
                    candidate += labels[i];
                }
            }
            if (const auto it = subdomains_.find(candidate); it != subdomains_.end()) {
                return it->second;
            }
        }
    }
    if (!request.url.empty()) {
        if (const auto* answer = first_match(url_patterns_, request.url)) {
            return *answer;
        }
    }
    if (!request.user_agent.empty()) {
        if (const auto* answer = first_match(user_agent_patterns_, request.user_agent)) {
            return *answer;
        }
    }
    return {};
}

std::shared_ptr<iengine> engine_factory::get_engine(const std::shared_ptr<iloader>& source)
{
    if (!source) {
        throw std::runtime_error("zrhttpb::bl::engine_factory::get_engine - rule source is null");
    }
    return std::make_shared<engine>(*source);
}

} // namespace zrhttpb::bl
