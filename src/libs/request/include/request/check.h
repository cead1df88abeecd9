#pragma once

#include "policy/object_info.h"
#include "policy/processors.h"

#include <functional>
#include <memory>
#include <vector>

namespace http {
class request;
} // namespace http

namespace br {

struct policy;
struct services_ex;

// One request check of a policy, built once per policy build and then read
// by every worker thread at once.
class request_check {
public:
    // Called in list order for each request until one blocks (for CONNECT
    // only by the checks listed for it). Answers allow to go on, or block
    // with its answer; any other verdict makes the pipeline throw.
    virtual request_result should_block(const std::shared_ptr<http::request>& request,
                                        object_info& info) const
    {
        (void)request;
        (void)info;
        return {};
    }

    // Called in list order for a request no check blocked (not for CONNECT),
    // every check in turn. Answers allow, or adapted with the request changed
    // in place; the first adapted answer is the pipeline's.
    virtual request_result should_adapt(const std::shared_ptr<http::request>& request,
                                        object_info& info) const
    {
        (void)request;
        (void)info;
        return {};
    }

    virtual ~request_check() = default;
};

// One row of the ordered list of request checks.
struct request_check_entry {
    const char* name;
    bool on_connect; // also asked whether to block a CONNECT
    // Builds the check for one policy; throws when it cannot (the policy is
    // then not built). The policy outlives the check.
    std::function<std::shared_ptr<const request_check>(const policy&, const services_ex&)> make;
};

// The request checks in the order they run. A new check is its files plus
// one row here (request/src/check_list.cpp).
const std::vector<request_check_entry>& default_request_checks();

} // namespace br
