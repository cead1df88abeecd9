/*
 * Changes a request in one of two ways and records which one in info.scan_info. Safe search is
 * tried first and returns as soon as it names a provider, so the allowed-domains header is added
 * only to requests it left alone. Both steps depend on state fixed in the constructor, and a
 * request that neither step touches is allowed through.
 */
#include "request/apps.h"

#include "checks/request_url.h"
#include "classifiers/timing.h"
#include "http/request.h"
#include "lists/safe_search.h"

#include <filesystem>

namespace br {

const char* const apps::apps_domain = "google.com";

// There is no separate switch for the domain header: a non-empty allowed_domains turns it on. With
// safe search off, safe_search_ stays null, which is what should_adapt tests.
apps::apps(const rule_apps& rules)
    : allowed_domains_(rules.allowed_domains), enable_safe_search_(rules.enable_safe_search),
      safe_search_folder_(rules.safe_search_folder), google_apps_(!rules.allowed_domains.empty())
{
    if (enable_safe_search_) {
        safe_search_ = ::adult::safe_search::factory::get_engine(
            ::adult::safe_search::loader_factory::get_loader(std::filesystem::path(safe_search_folder_)));
    }
}

request_result apps::should_adapt(const std::shared_ptr<http::request>& request, object_info& info) const
{
    if (!request) {
        return {};
    }
    const utility::timing timer;
    if (safe_search_) {
        const std::string& host = request->get_host();
        const std::string method = to_lower_ascii(request->method);
        // The method was lowercased, so "GET" and "Get" both qualify. Other methods, such as HEAD,
        // go on to the domain step.
        if (!host.empty() && (method == "get" || method == "post")) {
            const std::string provider = safe_search_->analyze(host, request->uri);
            if (!provider.empty()) {
                // Reset first, so that no field set by an earlier check remains in this record.
                info.scan_info = {};
                info.scan_info.module = module_type::safe_search;
                info.scan_info.result_text = host;
                info.scan_info.result_details = provider;
                info.scan_info.duration = static_cast<std::uint64_t>(timer.milliseconds());
                return {request_verdict::adapted, {}};
            }
        }
    }
    if (google_apps_) {
        const std::string& host = request->get_host();
        // On a label boundary and in any case: "GOOGLE.COM" is the service,
        // "notgoogle.com" is not.
        if (host_in_domain(host, apps_domain)) {
            request->headers.set_header("X-GoogApps-Allowed-Domains", allowed_domains_);
            info.scan_info = {};
            info.scan_info.module = module_type::apps;
            info.scan_info.result_text = host;
            info.scan_info.duration = static_cast<std::uint64_t>(timer.milliseconds());
            return {request_verdict::adapted, {}};
        }
    }
    return {};
}

} // namespace br
