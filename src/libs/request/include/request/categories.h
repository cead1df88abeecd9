#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <memory>

namespace http {
class request;
} // namespace http

namespace blacklist {
class imatcher;
} // namespace blacklist

namespace br {

// Blocks hosts of the policy's blocked categories and, when the policy says
// so, hosts without any category, and URLs of the ctiru hashed list. Reads
// the mask the detector stored in the transaction record.
class categories {
public:
    // The ctiru list is kept only when the rules ask for it.
    categories(const rule_categories& rules, std::shared_ptr<const iresponder> responder,
               std::shared_ptr<const blacklist::imatcher> ctiru_list);

    request_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;

private:
    std::uint64_t blocked_;
    bool block_noncategorized_domains_;
    bool block_ctiru_;
    std::shared_ptr<const iresponder> responder_;
    std::shared_ptr<const blacklist::imatcher> ctiru_;
};

} // namespace br
