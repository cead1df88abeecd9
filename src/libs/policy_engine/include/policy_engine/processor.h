#pragma once

#include "checks/detector.h"
#include "policy/policy.h"
#include "policy/processors.h"
#include "policy/responder.h"
#include "policy/services.h"
#include "request/whitelister.h"

#include <memory>
#include <string>

namespace br {

// The request side of a policy as its processor drives it. Implementations
// are read-only after construction and safe to call from several threads.
class request_analysis {
public:
    virtual ~request_analysis() = default;
    virtual request_result analyze_normal_request(const std::shared_ptr<http::request>& request,
                                                  object_info& info) const = 0;
    virtual request_result analyze_connect_request(const std::shared_ptr<http::request>& request,
                                                   object_info& info) const = 0;
};

// The response side, one call per processing step.
class response_analysis {
public:
    virtual ~response_analysis() = default;
    virtual response_result analyze(processing_step step, const std::shared_ptr<http::request>& request,
                                    const std::shared_ptr<http::response>& response,
                                    object_info& info) const = 0;
};

// One policy's filtering engine. Every part of it (exclusions, detector,
// analysers) is immutable after construction and the shared engines and the
// gray list guard their own state, so a processor takes no lock of its own
// and the transactions of one policy are analysed in parallel.
class processor final : public iprocessor {
public:
    processor(const policy& p, services_ex services, std::shared_ptr<const request_analysis> request_analyzer,
              std::shared_ptr<const response_analysis> response_analyzer);
    processor(const processor&) = delete;
    processor& operator=(const processor&) = delete;

    std::wstring get_name() const override;
    // Only the headers step is analysed. A failing analysis is logged and the
    // request passes; a bypass token is always taken out of the request that
    // goes on to the web server.
    request_result process_request(processing_step step, std::shared_ptr<http::request> request,
                                   object_info& info) const override;
    response_result process_response(processing_step step, std::shared_ptr<http::request> request,
                                     std::shared_ptr<http::response> response,
                                     object_info& info) const override;

    // The groups of checks that run for this request: exclusions, then an
    // active bypass grant.
    scan_flags request_flags(const std::shared_ptr<http::request>& request, const object_info& info) const;

private:
    std::wstring name;
    services_ex services;
    br::detector detector;
    br::whitelister whitelister;
    std::shared_ptr<const request_analysis> request_analyzer;
    std::shared_ptr<const response_analysis> response_analyzer;
};

// Removes the bypass header and the bypass cookie, which carry a token that
// must not reach web servers. True when anything was removed.
bool strip_bypass_token(http::request& request);

struct processor_factory {
    // The responder, the classifier and both analysers of the policy are
    // built here; their failures reach the caller.
    static std::shared_ptr<iprocessor> create_instance(const policy& p, const services& services,
                                                       const std::shared_ptr<ilogger>& logger);
};

} // namespace br
