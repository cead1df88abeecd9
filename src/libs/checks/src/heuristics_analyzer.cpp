/*
 * Weighs the words of a request's URLs against a phrase list and blocks once the weight reaches
 * the rule's maximum. should_block gathers the host, the request URL and the referer in one
 * per-thread buffer, with mine_text_from_url breaking the URLs into spaced words. The matcher then
 * sees the whole text in a single call, so phrases from all these sources count towards one
 * weight.
 */
#include "checks/heuristics_analyzer.h"

#include "checks/request_url.h"
#include "classifiers/phrase_loader.h"
#include "classifiers/phrase_matcher.h"
#include "http/request.h"
#include "uri/uri_factory.h"

#include <algorithm>

namespace br {

heuristics_analyzer::heuristics_analyzer(const rule_adult& rules)
    : heuristics_analyzer(::adult::phrases::matcher_factory::get_matcher(
                              ::adult::phrases::loader_factory::get_loader({rules.heuristics_list}), false),
                          rules)
{
}

heuristics_analyzer::heuristics_analyzer(std::shared_ptr<::adult::phrases::imatcher> matcher,
                                         const rule_adult& rules)
    : matcher_(std::move(matcher)), maximum_weight_(rules.heuristics_maximum_weight)
{
}

void heuristics_analyzer::mine_text_from_url(std::string_view url, std::string& words) const
{
    // Reused by the thread's next call: its texts keep their room.
    thread_local protocol::uri parsed;
    if (!protocol::uri_factory::parse(url, parsed)) {
        return;
    }
    // The spaces keep the earlier text, the host and the path from fusing into words that none of
    // them holds. A URL that fails to parse has returned by now and adds nothing.
    words += ' ';
    words += parsed.host;
    words += ' ';
    const auto path_at = words.size();
    words += parsed.path;
    // Only the text from path_at on is rewritten; what earlier calls gathered stays as it is.
    std::replace(words.begin() + static_cast<std::ptrdiff_t>(path_at), words.end(), '/', ' ');
    if (!parsed.query.empty()) {
        const auto query_at = words.size();
        words += parsed.query;
        for (auto c = words.begin() + static_cast<std::ptrdiff_t>(query_at); c != words.end(); ++c) {
            // Escapes are split, not decoded: "q=a%20b" becomes "q a 20b".
            if (*c == '&' || *c == ';' || *c == '=' || *c == '/' || *c == '%' || *c == '-' || *c == '_') {
                *c = ' ';
            }
        }
    }
}

heuristics_analyzer::result heuristics_analyzer::should_block(const std::shared_ptr<http::request>& request,
                                                              const object_info&) const
{
    if (!request) {
        return {};
    }
    // The thread's buffer keeps its room for the next request.
    thread_local std::string words;
    words.reserve(1024);
    // Assigning drops the previous request's text, and the host is present even if the URL below
    // fails to parse.
    words = request->get_host();
    // An absolute target is its own URL: read in place.
    std::string built;
    const std::string_view url =
        is_prefixed_with_schema(request->uri) ? std::string_view(request->uri) : (built = get_url(request));
    if (!url.empty()) {
        mine_text_from_url(url, words);
    }
    const auto referer = http::find_header(request->headers.entries, "Referer");
    if (referer != request->headers.entries.end() && !referer->value.empty()) {
        mine_text_from_url(referer->value, words);
    }
    auto match = matcher_->match(words);
    // A negative weight counts as zero and loses its description. With a maximum of 0 such a
    // request is still blocked, reported with weight "0" and no description.
    if (match.weight < 0) {
        match.weight = 0;
        match.description.clear();
    }
    // Reaching the maximum is enough: with 50, a weight of 49 passes and 50 blocks.
    if (match.weight < maximum_weight_) {
        return {};
    }
    return {true, std::to_string(match.weight), std::move(match.description)};
}

} // namespace br
