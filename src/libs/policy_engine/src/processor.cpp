/*
 * Applies one policy to an HTTP transaction: it works out which scan flags hold, hands the message
 * to the request or response analyzer, and turns an exception from either into a pass-through
 * answer. Both directions get their flags from the same exclusion and gray-list look-up, and a
 * response narrows them further by its content type. On the request side the look-up has to come
 * before the bypass token is stripped, because it reads the token from the request itself. Flags,
 * categories and timing go back to the caller through object_info, while the verdict is the return
 * value.
 */
#include "policy_engine/processor.h"

#include "classifiers/timing.h"
#include "history/igraylist.h"
#include "http/request.h"
#include "http/response.h"

#include <boost/algorithm/string/trim.hpp>
#include <string_view>

namespace br {
namespace {

constexpr const char* bypass_name = "X-Halvetra-ByPass";

// ASCII letter case only: the names compared here are protocol tokens.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        // Setting bit 0x20 folds letter case: 'C' (0x43) and 'c' (0x63) both become 0x63. The
        // range test turns down pairs such as '@' (0x40) and '`' (0x60), which also differ in that
        // one bit but are not letters.
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
            return false;
    }
    return true;
}

// The Cookie value without the bypass pair; the other pairs keep their text.
std::string without_bypass_pair(const std::string& cookie, bool& removed)
{
    // Without the name anywhere no pair can be the bypass one.
    if (cookie.find(bypass_name) == std::string::npos)
        return {};
    std::string kept;
    std::size_t start = 0;
    // The last pair has no ';' after it, so its end is the string's size and start becomes size +
    // 1, which ends the loop. For "a=1" that is end 3, then start 4.
    while (start <= cookie.size()) {
        auto end = cookie.find(';', start);
        if (end == std::string::npos)
            end = cookie.size();
        const std::string pair = cookie.substr(start, end - start);
        const auto equals = pair.find('=');
        // The cookie name is compared exactly, letter case included, and a pair without '=' is
        // kept as ordinary text.
        if (equals != std::string::npos &&
            boost::algorithm::trim_copy(pair.substr(0, equals)) == bypass_name) {
            removed = true;
        } else if (!boost::algorithm::trim_copy(pair).empty()) {
            // Pairs are trimmed and joined again with "; ", so leaving one out of the middle
            // leaves no stray separator behind.
            if (!kept.empty())
                kept += "; ";
            kept += boost::algorithm::trim_copy(pair);
        }
        start = end + 1;
    }
    return kept;
}

// The text may be null, since the catch-all handlers have no message to give, so a logger has to
// cope with that.
void report(const std::shared_ptr<ilogger>& logger, bool request_side, const char* text)
{
    if (!logger)
        return;
    if (request_side)
        logger->request_processing_error(text);
    else
        logger->response_processing_error(text);
}

} // namespace

// Entries are erased during the walk, so the iterator is advanced by hand: erase hands back the
// next entry and the other paths increment. The result tells process_request that the request was
// changed.
bool strip_bypass_token(http::request& request)
{
    bool removed = false;
    auto& entries = request.headers.entries;
    for (auto it = entries.begin(); it != entries.end();) {
        if (!it->known) {
            ++it;
            continue;
        }
        if (same_name(it->name, bypass_name)) {
            it = entries.erase(it);
            removed = true;
            continue;
        }
        if (same_name(it->name, "Cookie")) {
            bool here = false;
            // An empty rest can mean that the name was absent or that the bypass pair stood alone.
            // The flag tells the two apart, and without it an untouched Cookie header would be
            // lost.
            auto rest = without_bypass_pair(it->value, here);
            if (here) {
                removed = true;
                // With no other pair left the whole header goes, rather than being sent on empty.
                if (rest.empty()) {
                    it = entries.erase(it);
                    continue;
                }
                it->value = std::move(rest);
            }
        }
        ++it;
    }
    return removed;
}

// Either analyzer may be null: process_request then answers allow and process_response answers
// unchanged.
processor::processor(const policy& p, services_ex s, std::shared_ptr<const request_analysis> req,
                     std::shared_ptr<const response_analysis> resp)
    : name(p.name), services(std::move(s)), detector(services.categories_db, p.recategorized_domains),
      whitelister(whitelister_factory::create(p.exclusions), services.graylist, p.exclusions),
      request_analyzer(std::move(req)), response_analyzer(std::move(resp))
{
}

std::wstring processor::get_name() const
{
    return name;
}

scan_flags processor::request_flags(const std::shared_ptr<http::request>& request,
                                    const object_info& info) const
{
    br::whitelister::attributes a;
    whitelister.collect_exclusion_attributes(request, a);
    scan_flags flags = whitelister.compiled()->found(a.host, a.referer, a.url);
    const auto& settings = whitelister.settings();
    const auto& graylist = whitelister.graylist();
    // With no flag left there is nothing to bypass, so the gray list is not consulted for fully
    // excluded requests.
    if (flags == 0 || !graylist || !settings.bypass_allowed)
        return flags;
    whitelister.collect_bypass_attributes(request, info.user_name, info.user_ip, a);
    history::gray_entry entry;
    entry.domain = a.host;
    entry.referer = a.referer_host;
    entry.token = a.bypass_token;
    entry.strip_www = settings.bypass_strip_www;
    entry.children = settings.bypass_children;
    entry.referers = settings.bypass_referers;
    entry.token_required = settings.bypass_token_required;
    entry.duration = static_cast<std::int64_t>(settings.bypass_duration);
    // A look-up that carries a token can itself create the grant, and later look-ups then succeed
    // without one.
    if (!graylist->find(a.key, entry))
        return flags;
    // The mask starts full and loses one group per bypass setting. Since it is ANDed with the
    // flags, a grant can switch checks off but can never bring back a group the exclusions
    // removed.
    scan_flags mask = scan::all;
    if (settings.bypass_adult)
        mask &= ~scan::adult;
    if (settings.bypass_categories)
        mask &= ~scan::categories;
    if (settings.bypass_file)
        mask &= ~scan::file;
    if (settings.bypass_adblock)
        mask &= ~scan::adblock;
    if (settings.bypass_privacy)
        mask &= ~scan::privacy;
    if (settings.bypass_http)
        mask &= ~scan::http;
    return flags & scan::all & mask;
}

request_result processor::process_request(processing_step step, std::shared_ptr<http::request> request,
                                          object_info& info) const
{
    const utility::timing stopwatch;
    request_result result{request_verdict::allow, nullptr};
    if (step == processing_step::headers) {
        bool stripped = false;
        try {
            // This must come before strip_bypass_token: once the token is gone from the request,
            // the gray list could not see it.
            info.scan_flags = request_flags(request, info);
            if (request)
                stripped = strip_bypass_token(*request);
            info.categories = detector.detect_categories(request);
            if (request_analyzer && request) {
                result = same_name(request->method, "CONNECT")
                             ? request_analyzer->analyze_connect_request(request, info)
                             : request_analyzer->analyze_normal_request(request, info);
            }
        } catch (const std::exception& e) {
            report(services.logger, true, e.what());
            // A failed analysis must not hold up the request, so the answer goes back to a plain
            // allow with no response attached.
            result = request_result{request_verdict::allow, nullptr};
        } catch (...) {
            report(services.logger, true, nullptr);
            result = request_result{request_verdict::allow, nullptr};
        }
        // The token is gone from the request in hand: it must be the one
        // forwarded, also when the analysis failed.
        if (stripped && result.verdict == request_verdict::allow)
            result.verdict = request_verdict::adapted;
    }
    // Stored for body steps as well, so the caller never reads a stale timing from an earlier
    // call.
    info.timing = static_cast<std::uint64_t>(stopwatch.milliseconds());
    return result;
}

response_result processor::process_response(processing_step step, std::shared_ptr<http::request> request,
                                            std::shared_ptr<http::response> response, object_info& info) const
{
    const utility::timing stopwatch;
    response_result result{response_verdict::unchanged, nullptr};
    try {
        scan_flags flags = request_flags(request, info);
        if (response) {
            std::string content_type;
            response->headers.get_header("Content-Type", content_type);
            // Both sets have to agree on a flag for it to survive: an excluded content type with
            // flags 0 clears everything, whatever the host allowed. A null response keeps the
            // request's flags.
            flags &= whitelister.compiled()->found(content_type);
        }
        info.scan_flags = flags;
        // Zero flags skip the analyzer here, whereas process_request calls its analyzer even with
        // zero flags.
        if (flags != 0 && response_analyzer)
            result = response_analyzer->analyze(step, request, response, info);
    } catch (const std::exception& e) {
        report(services.logger, false, e.what());
        result = response_result{response_verdict::unchanged, nullptr};
    } catch (...) {
        report(services.logger, false, nullptr);
        result = response_result{response_verdict::unchanged, nullptr};
    }
    info.timing = static_cast<std::uint64_t>(stopwatch.milliseconds());
    return result;
}

} // namespace br
