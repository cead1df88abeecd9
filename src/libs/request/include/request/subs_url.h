#pragma once

#include "policy/object_info.h"
#include "policy/policy.h"
#include "policy/responder.h"

#include <memory>

namespace http {
class request;
} // namespace http

namespace zradb {
class url_scanner;
struct http_message;
} // namespace zradb

namespace br {

// Blocks requests that the ad-block, privacy or video-site annoyance lists
// match, with a block page or, for a browser that expects an image, the
// replacement image.
class subs_url {
public:
    subs_url(const policy& p, std::shared_ptr<const iresponder> responder,
             std::shared_ptr<zradb::url_scanner> scanner);

    request_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;

    // The request as the list engines see it.
    static zradb::http_message make_message(const http::request& request);

private:
    std::shared_ptr<const iresponder> responder_;
    std::shared_ptr<zradb::url_scanner> scanner_;
    // The policy's switches this check reads; element hiding reads the others.
    bool block_ads_ = true;
    bool protect_privacy_ = false;
    bool hide_yt_comments_ = false;
    bool hide_yt_suggestions_ = false;
    bool hide_yt_other_ = false;
    bool replace_with_image_ = true;
    bool apply_replace_heuristics_ = true;
};

} // namespace br
