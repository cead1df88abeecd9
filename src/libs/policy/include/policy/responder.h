#pragma once

#include "policy/object_info.h"
#include "policy/processors.h"

#include <cstdint>
#include <memory>
#include <string>

namespace http {
class response;
} // namespace http

namespace br {

// Which side of the transaction a blocking check looked at.
enum class check_side : std::int32_t {
    request = 1,  // a request check, before the origin is asked
    response = 2, // a response check, over the origin's answer
};

// The facts of one blocked transaction, filled by the check that blocks.
struct response_params {
    std::uint64_t incident_id = 0;
    std::string user_name;
    std::string user_ip;
    check_side side = check_side::request; // not read by the responder
    scan_info info;
    std::string uri;
    std::string categories; // names joined by ":"
};

// A policy's builder of block answers, shared by every check of the policy
// on every worker thread; it keeps no state between calls.
class iresponder {
public:
    // The 403 block page.
    virtual std::shared_ptr<http::response> create_blocked_response(const response_params& params) const = 0;
    // No check redirects; always an empty handle.
    virtual std::shared_ptr<http::response> create_redirect_response(const response_params& params) const = 0;
    // The 200 replacement image.
    virtual std::shared_ptr<http::response>
    create_replace_image_response(const response_params& params) const = 0;
    virtual ~iresponder() = default;
};

} // namespace br
