#pragma once

#include "policy/object_info.h"
#include "policy/policy.h"
#include "policy/responder.h"
#include "request/check.h"
#include "request/sslbump.h"

#include <memory>

namespace http {
class request;
} // namespace http

namespace br {

struct services_ex;

// The request side of one policy: the checks of the ordered list (block,
// then adapt), and the CONNECT path with its SSL-bump decisions. Built once
// per policy build; read-only afterwards.
class analyzer_req {
public:
    // Builds every check; a check that cannot be built (a phrase, model or
    // safe-search file that cannot be read, a missing responder or video
    // finder) throws and the policy is not built.
    analyzer_req(const policy& p, const services_ex& services);
    // The same with another list of checks, in the order given.
    analyzer_req(const policy& p, const services_ex& services,
                 const std::vector<request_check_entry>& checks);
    ~analyzer_req();
    analyzer_req(const analyzer_req&) = delete;
    analyzer_req& operator=(const analyzer_req&) = delete;

    // {allow, no answer} pass, {block, the block answer}, {adapted, no answer}
    // request changed in place.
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
    struct built_check {
        std::shared_ptr<const request_check> check;
        bool on_connect;
    };

    // The checks are released before the policy they read, last built first.
    policy policy_;
    std::vector<built_check> checks_;
    br::sslbump sslbump_;
};

} // namespace br
