#pragma once

#include "checks/detector.h"
#include "policy/object_info.h"
#include "policy/processors.h"
#include "response/check.h"

#include <memory>

namespace http {
class request;
class response;
} // namespace http

namespace br {

struct policy;
struct services_ex;

// A policy's response checks (the ordered list of response/check.h), run
// per processing step: content rules on the headers and first bytes, then
// the adult text, HTML and image checks.
// Read-only after construction; `analyze` keeps no state between calls.
class analyzer_resp {
public:
    // Builds the check objects; their failures pass to the caller.
    analyzer_resp(const policy& p, const services_ex& services);
    ~analyzer_resp();
    analyzer_resp(const analyzer_resp&) = delete;
    analyzer_resp& operator=(const analyzer_resp&) = delete;

    // Steps 1, 2 and 4; any other step throws std::runtime_error.
    response_result analyze(processing_step step, const std::shared_ptr<http::request>& request,
                            const std::shared_ptr<http::response>& response, object_info& record) const;

private:
    response_result headers_step(const std::shared_ptr<http::request>& request,
                                 const std::shared_ptr<http::response>& response, object_info& record) const;
    // Steps 2 and 4: the checks' body scans in list order.
    response_result body_step(bool partial, const std::shared_ptr<http::request>& request,
                              const std::shared_ptr<http::response>& response, object_info& record) const;

    br::detector detector_;
    std::vector<std::shared_ptr<const response_check>> checks_;
    bool trust_allowed_categories_;
    std::uint64_t trusted_categories_;
    std::uint64_t blocked_;
};

} // namespace br
