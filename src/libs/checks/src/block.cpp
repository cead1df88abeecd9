/*
 * Turns a check's reason into a block verdict with the answer to send. The request version does
 * the work: it gathers the parameters, asks the responder and stores the decision in the object
 * info. The response version sets the side, calls it and repacks the result.
 */
#include "checks/block.h"

#include "engines/category_mapper.h"

namespace br {

request_result block_request(const iresponder& responder, const utility::timing& timer, object_info& info,
                             block_reason reason, block_answer answer)
{
    response_params params;
    params.incident_id = info.incident_id;
    params.user_name = info.user_name;
    params.user_ip = info.user_ip;
    params.side = reason.side;
    params.info.module = reason.module;
    // Read before the responder is called, so the time spent building the answer is not counted.
    params.info.duration = static_cast<std::uint64_t>(timer.milliseconds());
    params.info.result_text = std::move(reason.result_text);
    params.info.result_details = std::move(reason.result_details);
    params.info.debug_text = std::move(reason.debug_text);
    params.uri = std::move(reason.uri);
    ::categories::mapper().serialize(info.categories, params.categories);

    request_result result{request_verdict::block, {}};
    if (answer == block_answer::replacement_image) {
        result.response = responder.create_replace_image_response(params);
    }
    // Covers both the plain page request and an image the responder did not make.
    if (!result.response) {
        result.response = responder.create_blocked_response(params);
    }
    info.scan_info = params.info;
    return result;
}

response_result block_response(const iresponder& responder, const utility::timing& timer, object_info& record,
                               block_reason reason)
{
    // The side defaults to request, so it must be set before the shared procedure copies it into
    // the parameters.
    reason.side = check_side::response;
    request_result blocked = block_request(responder, timer, record, std::move(reason));
    return {response_verdict::block, std::move(blocked.response)};
}

} // namespace br
