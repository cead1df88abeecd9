#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <memory>
#include <string>

namespace adult::safe_search {
class iengine;
} // namespace adult::safe_search

namespace http {
class request;
} // namespace http

namespace br {

// A request adapter that never blocks: appends the search provider's
// safe-search suffix to search requests, or else tells the hosted apps
// service which domains may sign in.
class apps {
public:
    // Reads the safe-search folder when safe search is on; a folder that
    // cannot be read throws.
    explicit apps(const rule_apps& rules);

    // {0} or {2, empty} with the request changed in place.
    request_result should_adapt(const std::shared_ptr<http::request>& request, object_info& info) const;

    // The apps service's main domain.
    static const char* const apps_domain;

private:
    std::string allowed_domains_;
    bool enable_safe_search_;
    std::wstring safe_search_folder_;
    bool google_apps_;
    std::shared_ptr<const ::adult::safe_search::iengine> safe_search_;
};

} // namespace br
