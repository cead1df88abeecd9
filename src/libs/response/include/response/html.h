#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <list>
#include <memory>
#include <string>

namespace adult::phrases {
class imatcher;
} // namespace adult::phrases

namespace localization {
class factory;
} // namespace localization

namespace zradb {
class url_scanner;
class tag_scanner;
class itlds;
} // namespace zradb

namespace utility {
class timing;
} // namespace utility

namespace http {
class request;
class response;
} // namespace http

namespace br {

class classifier;
struct policy;
struct services_ex;

// The policy settings the HTML check reads.
struct html_rules {
    bool block_ads = true;
    bool protect_privacy = false;
    bool hide_yt_comments = false;
    bool hide_yt_suggestions = false;
    bool hide_yt_other = false;
    bool hide_tags = true;
    bool scan_external_links = false;
    bool replace_with_image = true;
    bool apply_replace_heuristics = true;
    bool mangle_id = false;
    bool mangle_class = false;
    rule_dynamic dynamic;
    rule_adult adult;
    rule_categories categories;
    bool show_debug = false;

    static html_rules from_policy(const policy& p);
};

// Runs the adult phrase scan and the dynamic categorisation over a page's
// collected text.
class html_text_scanner {
public:
    html_text_scanner(std::shared_ptr<localization::factory> codecs,
                      std::shared_ptr<::adult::phrases::imatcher> phrases,
                      std::shared_ptr<br::classifier> classifier, std::shared_ptr<iresponder> responder,
                      html_rules rules);

    // 1 with the block page, else 2.
    response_result do_scan(const std::string& url, const std::list<std::u16string>& texts,
                            object_info& record, utility::timing& stopwatch) const;
    // Over text already lower-cased UTF-8.
    response_result scan_text(const std::shared_ptr<std::string>& text, const std::string& url,
                              object_info& record, utility::timing& stopwatch) const;
    response_result do_scan_phrases(const std::shared_ptr<std::string>& text, const std::string& url,
                                    object_info& record, utility::timing& stopwatch) const;
    response_result do_scan_dynamic(const std::shared_ptr<std::string>& text, const std::string& url,
                                    object_info& record, utility::timing& stopwatch) const;

    bool phrases_wanted(const object_info& record) const;
    bool dynamic_wanted(const object_info& record) const;

private:
    // The block page for a scan of the page text that blocked.
    response_result block_text(module_type module, std::string result_text, std::string details,
                               const std::string& text, const std::string& url, object_info& record,
                               const utility::timing& stopwatch) const;

    std::shared_ptr<localization::factory> codecs_;
    std::shared_ptr<::adult::phrases::imatcher> phrases_;
    std::shared_ptr<br::classifier> classifier_;
    std::shared_ptr<iresponder> responder_;
    html_rules rules_;
};

// A policy's scan of HTML pages on the full body: element hiding, and the
// page text checked for adult phrases and categories. Read-only after
// construction.
class html {
public:
    html(const policy& p, const services_ex& services);
    html(const html&) = delete;
    html& operator=(const html&) = delete;
    virtual ~html() = default;

    // 0 rewritten (new body and Content-Type on the response), 1 block,
    // 2 unchanged, 3 wait for the full body (partial only).
    response_result process_response(bool partial, const std::shared_ptr<http::request>& request,
                                     const std::shared_ptr<http::response>& response,
                                     object_info& record) const;

private:
    // A page the parser refuses: its raw text still goes through the text checks.
    response_result scan_raw_text(const std::string& charset, const std::shared_ptr<http::request>& request,
                                  const std::shared_ptr<http::response>& response, object_info& record,
                                  utility::timing& stopwatch) const;

    html_text_scanner text_scanner_;
    std::shared_ptr<iresponder> responder_;
    std::shared_ptr<zradb::url_scanner> url_scanner_;
    std::shared_ptr<zradb::tag_scanner> tag_scanner_;
    html_rules rules_;
    std::shared_ptr<zradb::itlds> tlds_;
    std::shared_ptr<localization::factory> codecs_;
};

} // namespace br
