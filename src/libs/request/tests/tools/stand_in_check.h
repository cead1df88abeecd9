#pragma once
// A request check written as a new one is: its own class, here one that
// blocks the host stand-in.example, and its row for a list of checks. The
// analyzer test and request_pipeline_daemon each list it with one line.

#include "checks/block.h"
#include "checks/request_url.h"
#include "classifiers/timing.h"
#include "http/request.h"
#include "policy/services.h"
#include "request/check.h"

#include <memory>

namespace request_test {

class blocks_one_host : public br::request_check {
public:
    explicit blocks_one_host(std::shared_ptr<const br::iresponder> responder)
        : responder_(std::move(responder))
    {
    }

    br::request_result should_block(const std::shared_ptr<http::request>& request,
                                    br::object_info& info) const override
    {
        if (request->get_host().rfind("stand-in.example", 0) != 0) {
            return {};
        }
        const utility::timing timer;
        br::block_reason reason;
        reason.module = br::module_type::custom_categories;
        reason.result_text = "stand-in.example";
        reason.uri = br::get_url(request);
        return br::block_request(*responder_, timer, info, std::move(reason));
    }

private:
    std::shared_ptr<const br::iresponder> responder_;
};

// Its row: built from the policy's responder, and asked for CONNECT too.
inline br::request_check_entry stand_in_check_row()
{
    return {"stand_in", true, [](const br::policy&, const br::services_ex& s) {
                return std::make_shared<const blocks_one_host>(s.responder);
            }};
}

} // namespace request_test
