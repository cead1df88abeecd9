#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <memory>

namespace utility {
class timing;
} // namespace utility

namespace zrhttpb::bl {
class iengine;
} // namespace zrhttpb::bl

namespace http {
class request;
} // namespace http

namespace br {

class apps;

// The HTTP request rules of a policy: blocks a request by its method, host,
// URL or user agent.
class sanitation {
public:
    // Builds the rule engine from the rules once; it is shared by every call.
    // `adapter` is the policy's apps adapter, which the policy keeps here
    // beside its request rules.
    sanitation(bool ignore_case, const rule_http& rules, std::shared_ptr<const iresponder> responder,
               std::shared_ptr<const br::apps> adapter = nullptr);
    sanitation(const sanitation&) = delete;
    sanitation& operator=(const sanitation&) = delete;
    virtual ~sanitation() = default;

    request_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;
    // The body of the check, timed by the caller's timer.
    request_result process_blacklist(const utility::timing& timer,
                                     const std::shared_ptr<http::request>& request, object_info& info) const;

    // Empty when the policy was built without it.
    const std::shared_ptr<const br::apps>& apps() const { return apps_; }

private:
    bool ignore_case_;
    std::shared_ptr<const zrhttpb::bl::iengine> engine_;
    std::shared_ptr<const iresponder> responder_;
    std::shared_ptr<const br::apps> apps_;
};

} // namespace br
