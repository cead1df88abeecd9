#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <cstdint>
#include <memory>
#include <string>

namespace http {
class request;
} // namespace http

namespace utility {
class timing;
} // namespace utility

namespace br {

class classifier;

// Classifies a request by the words of its host, URL and Referer URL with
// the policy's text models and blocks it when a classified category is one
// the policy blocks.
class dynamic {
public:
    dynamic(const rule_adult& adult, const rule_dynamic& rules, std::uint64_t blocked,
            std::shared_ptr<const classifier> bridge, std::shared_ptr<const iresponder> responder);
    dynamic(const dynamic&) = delete;
    dynamic& operator=(const dynamic&) = delete;
    virtual ~dynamic() = default;

    // Whether the request pipeline runs the scan for this transaction.
    bool applies(const object_info& info) const;

    // {0} or {1, block page}, timed by the caller's stopwatch.
    request_result do_scan_dynamic(const utility::timing& timer,
                                   const std::shared_ptr<http::request>& request, object_info& info) const;

    // The words of the request: its host, the host, path and query of its
    // target, then the same of its Referer.
    void extract_text(const std::shared_ptr<http::request>& request, std::string& out) const;
    // The query's pieces between delimiters, joined by single blanks.
    std::string parse_query(const std::string& query) const;

private:
    void append_url(const std::string& url, std::string& out) const;

    std::shared_ptr<const classifier> classifier_;
    std::uint64_t trusted_categories_;
    bool enabled_;
    bool analyze_request_;
    std::int32_t classify_type_;
    std::uint64_t blocked_;
    std::shared_ptr<const iresponder> responder_;
};

} // namespace br
