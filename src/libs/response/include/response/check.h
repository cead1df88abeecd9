#pragma once

#include "policy/object_info.h"
#include "policy/processors.h"

#include <functional>
#include <memory>
#include <vector>

namespace http {
class request;
class response;
} // namespace http

namespace br {

struct policy;
struct services_ex;

// One response check of a policy, built once per policy build and then read
// by every worker thread at once. At each step the checks run in list order
// until one answers anything but unchanged; that answer is the step's.
class response_check {
public:
    // The response head has arrived (no body yet).
    virtual response_result on_headers(const std::shared_ptr<http::request>& request,
                                       const std::shared_ptr<http::response>& response,
                                       object_info& record) const
    {
        (void)request;
        (void)response;
        (void)record;
        return {};
    }

    // The first bytes of the body (`partial`), or the whole body. Only the
    // partial step may answer need_full_body.
    virtual response_result on_body(bool partial, const std::shared_ptr<http::request>& request,
                                    const std::shared_ptr<http::response>& response,
                                    object_info& record) const
    {
        (void)partial;
        (void)request;
        (void)response;
        (void)record;
        return {};
    }

    virtual ~response_check() = default;
};

// One row of the ordered list of response checks.
struct response_check_entry {
    const char* name;
    // Builds the check for one policy; throws when it cannot (the policy is
    // then not built).
    std::function<std::shared_ptr<const response_check>(const policy&, const services_ex&)> make;
};

// The response checks in the order they run. A new check is its files plus
// one row here (response/src/check_list.cpp).
const std::vector<response_check_entry>& default_response_checks();

} // namespace br
