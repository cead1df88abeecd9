#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <memory>

namespace http {
class request;
} // namespace http

namespace br {

// Blocks hosts of the policy's blocked categories and, when the policy says
// so, hosts without any category. Reads the mask the detector stored in the
// transaction record.
class categories {
public:
    categories(const rule_categories& rules, std::shared_ptr<const iresponder> responder);

    check_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;

private:
    std::uint64_t blocked_;
    bool block_noncategorized_domains_;
    bool block_ctiru_;
    std::shared_ptr<const iresponder> responder_;
};

} // namespace br
