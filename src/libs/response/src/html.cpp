/*
 * Decides whether an HTML response passes unchanged, is asked for in full, is blocked by its text
 * or is rewritten with elements hidden. html::process_response first rules out what needs no work,
 * then runs the parser with a token_scanner that collects text and hides tags in the same parse.
 * The collected pieces go to html_text_scanner, which joins them into one lowered text and tries
 * the phrase matcher, then the classifier. If the parse throws, scan_raw_text puts the raw body
 * through the same two checks. A block wins over a rewrite.
 */
#include "response/html.h"

#include "adblock/tlds.h"
#include "checks/adult.h"
#include "checks/block.h"
#include "checks/classifier.h"
#include "checks/request_url.h"
#include "classifiers/phrase_matcher.h"
#include "classifiers/text_classifier.h"
#include "classifiers/timing.h"
#include "engines/category_mapper.h"
#include "html/parser.h"
#include "http/http_parser.h"
#include "http/request.h"
#include "http/response.h"
#include "localization/factory.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "response/token_scanner.h"

#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace br {

namespace {

// Only the text is lowered, so the needle must already be in lower case: text/html is found in
// "Text/HTML; charset=x", but a needle with ASCII capitals can never match.
bool contains_ignore_case(const std::string& text, std::string_view needle)
{
    return to_lower_ascii(text).find(needle) != std::string::npos;
}

// The texts as UTF-8, each followed by a space, ASCII letters lowered: what
// the codec and a lowering pass would make of them, in one pass. False on an
// unpaired surrogate, which is left to the codec's own substitution.
bool join_lowered_utf8(const std::list<std::u16string>& texts, std::string& out)
{
    std::size_t units = 0;
    for (const auto& t : texts) {
        units += t.size() + 1;
    }
    // At most three bytes a unit (a surrogate pair makes four of two).
    out.resize(units * 3);
    char* q = out.data();
    for (const auto& t : texts) {
        const std::size_t n = t.size();
        const char16_t* p = t.data();
        std::size_t i = 0;
#ifdef __SSE2__
        // Eight ASCII units at a time: lowered and narrowed to bytes.
        for (; i + 8 <= n; i += 8) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
            // Masking with 0xFF80 leaves zero only for units below 0x80, and the compare gives two
            // mask bits a unit, so 0xFFFF means all eight are ASCII. On anything else the scalar
            // loop below finishes this text.
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) {
                break;
            }
            // The compares are signed, which does no harm because each unit is known to be below
            // 0x80 by now. Only A to Z gain 0x20: 0x41 becomes 0x61, while 0x5B stays.
            const __m128i upper = _mm_and_si128(_mm_cmpgt_epi16(v, _mm_set1_epi16('A' - 1)),
                                                _mm_cmplt_epi16(v, _mm_set1_epi16('Z' + 1)));
            v = _mm_add_epi16(v, _mm_and_si128(upper, _mm_set1_epi16(0x20)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q), _mm_packus_epi16(v, v));
            q += 8;
        }
#endif
        for (; i < n; ++i) {
            const char32_t c = p[i];
            if (c < 0x80) {
                *q++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
            } else if (c < 0x800) {
                *q++ = static_cast<char>(0xC0 | (c >> 6));
                *q++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0xD800 || c > 0xDFFF) {
                *q++ = static_cast<char>(0xE0 | (c >> 12));
                *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *q++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, written as four bytes. The extra step of i skips the low half, which
                // would otherwise be taken for an unpaired surrogate.
                const char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
                ++i;
                *q++ = static_cast<char>(0xF0 | (cp >> 18));
                *q++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *q++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *q++ = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                // `out` is left at its worst-case length with a partial text in it, so a caller
                // must drop it on false.
                return false;
            }
        }
        *q++ = ' ';
    }
    out.resize(static_cast<std::size_t>(q - out.data()));
    return true;
}

std::string category_names(std::uint64_t mask)
{
    std::string out;
    ::categories::mapper().serialize(mask, out);
    return out;
}

} // namespace

// Copies what HTML handling needs from the policy. A new setting in html_rules has to be copied
// here too, or the policy's value never reaches the scanners.
html_rules html_rules::from_policy(const policy& p)
{
    html_rules r;
    r.block_ads = p.block_ads;
    r.protect_privacy = p.protect_privacy;
    r.hide_yt_comments = p.hide_yt_comments;
    r.hide_yt_suggestions = p.hide_yt_suggestions;
    r.hide_yt_other = p.hide_yt_other;
    r.hide_tags = p.hide_tags;
    r.scan_external_links = p.scan_external_links;
    r.replace_with_image = p.replace_with_image;
    r.apply_replace_heuristics = p.apply_replace_heuristics;
    r.mangle_id = p.mangle_id;
    r.mangle_class = p.mangle_class;
    r.dynamic = p.rule_dynamic;
    r.adult = p.rule_adult;
    r.categories = p.rule_categories;
    r.show_debug = p.response_options.show_debug;
    return r;
}

// A check that is switched off gets a null pointer, and phrases_wanted or dynamic_wanted then
// answers false. Both initialisers read `rules` before it is moved into rules_; members are
// initialised in the order of their declaration, so rules_ has to stay declared after phrases_ and
// classifier_.
html_text_scanner::html_text_scanner(std::shared_ptr<localization::factory> codecs,
                                     std::shared_ptr<::adult::phrases::imatcher> phrases,
                                     std::shared_ptr<br::classifier> classifier,
                                     std::shared_ptr<iresponder> responder, html_rules rules)
    : codecs_(std::move(codecs)),
      phrases_(rules.adult.fulltext_detection_enable ? std::move(phrases) : nullptr),
      classifier_(rules.dynamic.enabled ? std::move(classifier) : nullptr), responder_(std::move(responder)),
      rules_(std::move(rules))
{
}

bool html_text_scanner::phrases_wanted(const object_info& record) const
{
    return (record.scan_flags & 1) != 0 &&
           !categories_trusted(rules_.adult, rules_.categories.blocked, record.categories) && phrases_;
}

bool html_text_scanner::dynamic_wanted(const object_info& record) const
{
    // The last test skips the classifier when its loaded mask shares no bit with the blocked
    // categories, say 0x3 loaded and 0x4 blocked, as do_scan_dynamic blocks only on a blocked bit.
    if ((record.scan_flags & 2) == 0 || !rules_.dynamic.enabled || !rules_.dynamic.analyze_response ||
        !classifier_ || (classifier_->loaded_mask() & rules_.categories.blocked) == 0) {
        return false;
    }
    const std::uint64_t mask = record.categories;
    // Type 0 takes only pages without a category, type 2 takes them whatever the record says, and
    // other values also take pages with no trusted category. With trusted 0x4, a record of 0x2 is
    // classified by the default case but not by type 0, and 0x6 by type 2 alone.
    switch (rules_.dynamic.classify_type) {
    case 0:
        return mask == 0;
    case 2:
        return true;
    default:
        return mask == 0 || (mask & rules_.adult.trusted_categories) == 0;
    }
}

// Turns the collected pieces into one lowered UTF-8 text for scan_text. The space after each piece
// keeps its last word from running into the first word of the next. The slower way through the
// codec is taken only when a piece holds an unpaired surrogate.
response_result html_text_scanner::do_scan(const std::string& url, const std::list<std::u16string>& texts,
                                           object_info& record, utility::timing& stopwatch) const
{
    // Nothing collected: nothing to encode or scan.
    if (texts.empty()) {
        return {response_verdict::unchanged, {}};
    }
    if (auto text = std::make_shared<std::string>(); join_lowered_utf8(texts, *text)) {
        return scan_text(text, url, record, stopwatch);
    }
    std::u16string joined;
    joined.reserve(texts.size() * 80);
    for (const auto& t : texts) {
        joined += t;
        joined.push_back(u' ');
    }
    auto text = codecs_->get_codec("utf-8")->encode(joined.data(), joined.size());
    if (!text || text->empty()) {
        return {response_verdict::unchanged, {}};
    }
    lower_ascii_in_place(*text);
    return scan_text(text, url, record, stopwatch);
}

// Runs the phrase check first, and the classifier only if that leaves the page unchanged. do_scan
// and scan_raw_text lower the ASCII letters beforehand; a new caller must do the same, since
// nothing here does.
response_result html_text_scanner::scan_text(const std::shared_ptr<std::string>& text, const std::string& url,
                                             object_info& record, utility::timing& stopwatch) const
{
    if (phrases_wanted(record)) {
        auto r = do_scan_phrases(text, url, record, stopwatch);
        if (r.verdict != response_verdict::unchanged) {
            return r;
        }
    }
    if (dynamic_wanted(record)) {
        auto r = do_scan_dynamic(text, url, record, stopwatch);
        if (r.verdict != response_verdict::unchanged) {
            return r;
        }
    }
    return {response_verdict::unchanged, {}};
}

response_result html_text_scanner::do_scan_phrases(const std::shared_ptr<std::string>& text,
                                                   const std::string& url, object_info& record,
                                                   utility::timing& stopwatch) const
{
    if (!phrases_) {
        return {response_verdict::unchanged, {}};
    }
    auto r = phrases_->match(*text);
    // Reaching the limit is enough: with a maximum of 100, a weight of 99 passes and 100 blocks.
    if (r.weight < rules_.adult.fulltext_detection_maximum_weight) {
        return {response_verdict::unchanged, {}};
    }
    return block_text(module_type::phrases, std::to_string(r.weight), std::move(r.description), *text, url,
                      record, stopwatch);
}

response_result html_text_scanner::do_scan_dynamic(const std::shared_ptr<std::string>& text,
                                                   const std::string& url, object_info& record,
                                                   utility::timing& stopwatch) const
{
    classifier::conversion found;
    if (classifier_ && classifier_->get()) {
        const auto answers = classifier_->get()->classify(*text);
        if (!answers.empty()) {
            found = classifier_->convert(answers);
        }
    }
    // One blocked category among those found is enough, but the reason covers them all: found 0x6
    // with 0x4 blocked leads to a block, and both bits go to category_names.
    if ((found.mask & rules_.categories.blocked) == 0) {
        return {response_verdict::unchanged, {}};
    }
    return block_text(module_type::dynamic_categories, category_names(found.mask), std::move(found.details),
                      *text, url, record, stopwatch);
}

// Common end of both checks. The page text goes into the reason as it was lowered for the scan,
// and only when show_debug is set.
response_result html_text_scanner::block_text(module_type module, std::string result_text,
                                              std::string details, const std::string& text,
                                              const std::string& url, object_info& record,
                                              const utility::timing& stopwatch) const
{
    block_reason reason;
    reason.module = module;
    reason.result_text = std::move(result_text);
    reason.result_details = std::move(details);
    if (rules_.show_debug) {
        reason.debug_text = text;
    }
    reason.uri = url;
    return block_response(*responder_, stopwatch, record, std::move(reason));
}

html::html(const policy& p, const services_ex& services)
    : text_scanner_(services.codecs, services.phrases, services.classifier, services.responder,
                    html_rules::from_policy(p)),
      responder_(services.responder), url_scanner_(services.url_scanner), tag_scanner_(services.tag_scanner),
      rules_(html_rules::from_policy(p)), tlds_(zradb::tlds_factory::get_toplevel_domains()),
      codecs_(services.codecs)
{
}

// The tests that need no parsing come first, and need_full_body is returned before the parser is
// set up, so the caller has to come back with partial false for a final verdict. A null response
// or a status outside 200 to 299 passes untouched.
response_result html::process_response(bool partial, const std::shared_ptr<http::request>& request,
                                       const std::shared_ptr<http::response>& response,
                                       object_info& record) const
{
    if (!response || response->status_code < 200 || response->status_code > 299) {
        return {response_verdict::unchanged, {}};
    }
    std::string content_type;
    response->headers.get_header("Content-Type", content_type);
    if (!contains_ignore_case(content_type, "text/html")) {
        return {response_verdict::unchanged, {}};
    }
    // Tested before the full body is asked for, so that a page over the limit is not gathered in
    // vain. The limit is named for the text check but holds for hiding as well; a size equal to it
    // still goes on.
    if (get_approximate_length(response) > rules_.adult.fulltext_detection_maximum_size) {
        return {response_verdict::unchanged, {}};
    }
    if (partial) {
        return {response_verdict::need_full_body, {}};
    }
    const bool scan_text = text_scanner_.phrases_wanted(record) || text_scanner_.dynamic_wanted(record);
    // The lists hide elements only where the policy switches them on, as on
    // the request side; the scan flags (exclusions, bypasses) can only narrow that.
    const bool ads = rules_.block_ads && (record.scan_flags & 8) != 0;
    const bool privacy = rules_.protect_privacy && (record.scan_flags & 16) != 0;
    // A partial response is never rewritten: its Content-Range would no
    // longer match the bytes. It may still be blocked whole by its text.
    const bool partial_content = response->status_code == 206;
    // The hide_yt rules have no scan flag of their own here and apply by the policy alone.
    const bool hiding = !partial_content && (ads || privacy || rules_.hide_yt_comments ||
                                             rules_.hide_yt_suggestions || rules_.hide_yt_other);
    if (!scan_text && !hiding) {
        return {response_verdict::unchanged, {}};
    }
    utility::timing stopwatch;

    auto scanner = std::make_shared<token_scanner>();
    scanner->scan_javascript = rules_.adult.fulltext_scan_javascript;
    scanner->scan_css = rules_.adult.fulltext_scan_css;
    scanner->scan_links = rules_.adult.fulltext_scan_links;
    scanner->parse_links = rules_.adult.fulltext_parse_links;
    scanner->mangle_id = rules_.mangle_id;
    scanner->mangle_class = rules_.mangle_class;
    scanner->collect_text = scan_text;
    if (request) {
        request->headers.get_header("Host", scanner->page_host);
    }
    scanner->tag_scanner = tag_scanner_;
    // If nothing is to be hidden the kinds are not set, and adapt_start_tag leaves tags alone when
    // no kind is enabled. A 206 response can so have its text scanned without its tags being
    // changed.
    if (hiding) {
        scanner->enabled_kinds.set(zradb::adblock_kind, ads);
        scanner->enabled_kinds.set(zradb::privacy_kind, privacy);
        scanner->enabled_kinds.set(zradb::yt_comments_kind, rules_.hide_yt_comments);
        scanner->enabled_kinds.set(zradb::yt_suggestions_kind, rules_.hide_yt_suggestions);
        scanner->enabled_kinds.set(zradb::yt_other_kind, rules_.hide_yt_other);
    }
    scanner->tlds = tlds_;
    scanner->url_scanner = url_scanner_;

    // An unchanged page is passed as it came: the parse need not write it again.
    auto parser = protocol::html::parser_factory::create_parser(codecs_, scanner,
                                                                protocol::html::unchanged_output::none);
    if (!parser) {
        return {response_verdict::unchanged, {}};
    }
    std::string media_type;
    std::string charset;
    http::parse_content_type(content_type, media_type, charset);

    std::string out_charset;
    std::shared_ptr<std::string> out_body;
    bool changed = false;
    // A missing body is parsed as an empty one, so the parser is not handed a null pointer.
    const std::shared_ptr<const std::string> body =
        response->body ? response->body : std::make_shared<const std::string>();
    try {
        changed = parser->parse_and_adapt(media_type, charset, body, out_charset, out_body);
    } catch (const std::runtime_error&) {
        // Not parseable as HTML (a refused character or a charset without a
        // converter): no hiding, but the text checks still see the raw page.
        if (!scan_text) {
            return {response_verdict::unchanged, {}};
        }
        // Texts gathered before the throw are not used; the raw scan starts over from the whole
        // body.
        return scan_raw_text(charset, request, response, record, stopwatch);
    }

    if (scan_text) {
        auto r = text_scanner_.do_scan(get_url(request), scanner->texts, record, stopwatch);
        // Only a block ends the work here; an unchanged verdict goes on to the rewrite below. Text
        // inside hidden elements has been collected like the rest, so hiding does not exempt it
        // from the checks.
        if (r.verdict == response_verdict::block) {
            return r;
        }
    }
    if (changed && out_body && !partial_content) {
        // The new body is in the charset the parser reports, which need not be the declared one,
        // so header and body have to change together.
        response->headers.set_header("Content-Type", "text/html; charset=" + out_charset);
        response->body = std::move(out_body);
        return {response_verdict::rewritten, {}};
    }
    return {response_verdict::unchanged, {}};
}

// Fallback for a page the parser refused: markup, scripts and styles are scanned along with the
// text, because no token_scanner sorts them out. The scan flags and policy still decide, through
// scan_text, which checks run.
response_result html::scan_raw_text(const std::string& charset, const std::shared_ptr<http::request>& request,
                                    const std::shared_ptr<http::response>& response, object_info& record,
                                    utility::timing& stopwatch) const
{
    if (!response->body || response->body->empty()) {
        return {response_verdict::unchanged, {}};
    }
    auto text = std::make_shared<std::string>();
    const std::string lowered = to_lower_ascii(charset);
    if (charset.empty() || lowered == "utf-8") {
        *text = *response->body;
    } else {
        try {
            const auto source = codecs_->get_codec(charset);
            const auto wide = source->decode(response->body->data(), response->body->size());
            // If either conversion yields nothing, the text stays empty and the page passes below.
            if (wide && !wide->empty()) {
                if (auto bytes = codecs_->get_codec("utf-8")->encode(wide->data(), wide->size())) {
                    *text = std::move(*bytes);
                }
            }
        } catch (const std::runtime_error&) {
            // No converter for the declared charset: scan the bytes as they are.
            *text = *response->body;
        }
    }
    if (text->empty()) {
        return {response_verdict::unchanged, {}};
    }
    lower_ascii_in_place(*text);
    return text_scanner_.scan_text(text, get_url(request), record, stopwatch);
}

} // namespace br
