#pragma once

#include "policy/object_info.h"
#include "policy/policy.h"
#include "policy/responder.h"
#include "request/sslbump.h"

#include <memory>

namespace http {
class request;
} // namespace http

namespace br {

class adult;
class categories;
class custom;
class durozed;
class dynamic;
class sanitation;
class subs_url;
struct services_ex;

// The request side of one policy: the checks in their fixed order, the two
// request adapters, and the CONNECT path with its SSL-bump decisions. Built
// once per policy build; read-only afterwards.
class analyzer_req {
public:
    // Builds every check; a check that cannot be built (a phrase, model or
    // safe-search file that cannot be read, a missing responder or video
    // finder) throws and the policy is not built.
    analyzer_req(const policy& p, const services_ex& services);
    ~analyzer_req();
    analyzer_req(const analyzer_req&) = delete;
    analyzer_req& operator=(const analyzer_req&) = delete;

    // {0, empty} pass, {1, block answer}, {2, empty} request adapted in place.
    // Throws when a check answers what the pipeline does not expect.
    request_result analyze_normal_request(const std::shared_ptr<http::request>& request,
                                          object_info& info) const;

    // The block checks that apply to a CONNECT.
    request_result should_block_connect_request(const std::shared_ptr<http::request>& request,
                                                object_info& info) const;

    // The whole CONNECT analysis: block, or tell Squid whether to bump.
    request_result analyze_connect_request(const std::shared_ptr<http::request>& request,
                                           object_info& info) const;

private:
    // Members are released in the reverse order: the checks, then the policy.
    policy policy_;
    std::shared_ptr<const br::subs_url> subs_url_;
    std::shared_ptr<const br::adult> adult_;
    std::shared_ptr<const br::categories> categories_;
    std::shared_ptr<const br::dynamic> dynamic_;
    std::shared_ptr<const br::custom> custom_;
    std::shared_ptr<const br::sanitation> sanitation_;
    std::shared_ptr<const br::durozed> durozed_;
    br::sslbump sslbump_;
};

} // namespace br
