/*
 * Blocks a request when a text classifier, fed with words from its URLs, finds a blocked category.
 * The caller asks applies first and then runs do_scan_dynamic, which gathers text from the host,
 * the request URL and the Referer, classifies it and compares the resulting mask with blocked_.
 */
#include "request/dynamic.h"

#include "checks/block.h"
#include "checks/classifier.h"
#include "checks/request_url.h"
#include "classifiers/text_classifier.h"
#include "classifiers/timing.h"
#include "engines/category_mapper.h"
#include "http/request.h"
#include "policy/policy.h"
#include "uri/uri_factory.h"

#include <algorithm>
#include <cstring>

namespace br {

dynamic::dynamic(const rule_adult& adult, const rule_dynamic& rules, std::uint64_t blocked,
                 std::shared_ptr<const classifier> bridge, std::shared_ptr<const iresponder> responder)
    : classifier_(std::move(bridge)), trusted_categories_(adult.trusted_categories), enabled_(rules.enabled),
      analyze_request_(rules.analyze_request), classify_type_(rules.classify_type), blocked_(blocked),
      responder_(std::move(responder))
{
}

bool dynamic::applies(const object_info& info) const
{
    // The mask test skips the scan when no loaded category is among the blocked ones.
    if (!enabled_ || !analyze_request_ || (info.scan_flags & scan::categories) == 0 || !classifier_ ||
        (classifier_->loaded_mask() & blocked_) == 0) {
        return false;
    }
    const std::uint64_t m = info.categories;
    // Type 0 scans only uncategorized requests and 2 scans all. Other values also scan categorized
    // ones, unless a trusted bit is set: with trusted bits 0b0010, a mask of 0b0100 is scanned and
    // 0b0110 is not.
    switch (classify_type_) {
    case 0:
        return m == 0;
    case 2:
        return true;
    default:
        return m == 0 || (m & trusted_categories_) == 0;
    }
}

request_result dynamic::do_scan_dynamic(const utility::timing& timer,
                                        const std::shared_ptr<http::request>& request,
                                        object_info& info) const
{
    std::string text;
    extract_text(request, text);
    classifier::conversion found;
    if (classifier_ && classifier_->get()) {
        const auto results = classifier_->get()->classify(text);
        if (!results.empty()) {
            found = classifier_->convert(results);
        }
    }
    if ((found.mask & blocked_) == 0) {
        return {};
    }
    block_reason reason;
    reason.module = module_type::dynamic_categories;
    ::categories::mapper().serialize(found.mask, reason.result_text);
    reason.result_details = std::move(found.details);
    reason.uri = request->uri;
    return block_request(*responder_, timer, info, std::move(reason));
}

// Adds the host, the path with slashes turned into spaces, and the split query. A path of "/a/b"
// becomes " a b", its first slash separating it from the host. A URL that does not parse adds
// nothing.
void dynamic::append_url(const std::string& url, std::string& out) const
{
    protocol::uri parsed;
    if (!protocol::uri_factory::parse(url, parsed)) {
        return;
    }
    out += ' ';
    out += parsed.host;
    std::string path = parsed.path;
    std::replace(path.begin(), path.end(), '/', ' ');
    out += path;
    out += parse_query(parsed.query);
}

void dynamic::extract_text(const std::shared_ptr<http::request>& request, std::string& out) const
{
    out.clear();
    out.reserve(512);
    if (!request) {
        return;
    }
    out += request->get_host();
    // Lower-cases the host alone, since out holds nothing else yet; the text appended below is not
    // folded here.
    out = to_lower_ascii(out);
    append_url(request->uri, out);
    std::string referer;
    request->headers.get_header("Referer", referer);
    append_url(referer, out);
}

// Turns each run of delimiters into one space: "q=red+shoes&&x=1" becomes "q red shoes x 1".
std::string dynamic::parse_query(const std::string& query) const
{
    static constexpr const char* delimiters = "?=&;/*-_+)({}'\":><@!#$^";
    std::string out;
    bool in_delimiters = false;
    for (const char c : query) {
        // strchr also finds the terminating null, so a null byte in the query has to be ruled out
        // to count as text.
        if (std::strchr(delimiters, c) != nullptr && c != '\0') {
            if (!in_delimiters) {
                out += ' ';
                in_delimiters = true;
            }
        } else {
            out += c;
            in_delimiters = false;
        }
    }
    return out;
}

} // namespace br
