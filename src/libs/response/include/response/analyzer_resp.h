#pragma once

#include "policy/object_info.h"
#include "policy/processors.h"
#include "request/adult.h"
#include "request/detector.h"

#include <memory>

namespace http {
class request;
class response;
} // namespace http

namespace br {

class content;
class html;
class image;
struct policy;
struct services_ex;

// A policy's response checks, run per processing step: content rules on the
// headers and first bytes, then the adult text, HTML and image checks.
// Read-only after construction; `analyze` keeps no state between calls.
class analyzer_resp {
public:
    // Builds the check objects; their failures pass to the caller.
    analyzer_resp(const policy& p, const services_ex& services);

    // Steps 1, 2 and 4; any other step throws std::runtime_error.
    response_result analyze(processing_step step, const std::shared_ptr<http::request>& request,
                            const std::shared_ptr<http::response>& response, object_info& record) const;

private:
    response_result headers_step(const std::shared_ptr<http::request>& request,
                                 const std::shared_ptr<http::response>& response, object_info& record) const;
    response_result partial_step(const std::shared_ptr<http::request>& request,
                                 const std::shared_ptr<http::response>& response, object_info& record) const;
    response_result full_step(const std::shared_ptr<http::request>& request,
                              const std::shared_ptr<http::response>& response, object_info& record) const;

    br::detector detector_;
    std::shared_ptr<br::adult> adult_;
    std::shared_ptr<br::html> html_;
    std::shared_ptr<br::image> image_;
    std::shared_ptr<br::content> content_;
    bool trust_allowed_categories_;
    std::uint64_t trusted_categories_;
    std::uint64_t blocked_;
};

} // namespace br
