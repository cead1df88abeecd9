#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"

#include <memory>
#include <set>
#include <string>

namespace domains::txt {
class ikernel;
} // namespace domains::txt

namespace http {
class request;
} // namespace http

namespace br {

// Blocks hosts listed in one of the administrator's custom categories that
// the policy blocks.
class custom {
public:
    custom(std::shared_ptr<const domains::txt::ikernel> custom_db, std::set<std::string> blocked,
           std::shared_ptr<const iresponder> responder);

    request_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;

private:
    std::shared_ptr<const domains::txt::ikernel> custom_db_;
    std::set<std::string> blocked_;
    std::shared_ptr<const iresponder> responder_;
};

} // namespace br
