#pragma once

#include "classifiers/timing.h"
#include "policy/object_info.h"
#include "policy/responder.h"

#include <cstdint>
#include <string>

namespace br {

// What a blocking request check states about its decision.
struct block_reason {
    module_type module = module_type::none;
    std::string result_text;
    std::string result_details;
    std::string debug_text;
    std::string uri;
    check_side side = check_side::request;
};

// How the answer is made.
enum class block_answer { page, replacement_image };

// The block procedure shared by the request checks: fills the responder's
// parameters from the transaction, asks for the answer (a replacement image
// falls back to the block page when none is made), records the decision in
// `info.scan_info` and returns the block verdict with the answer.
request_result block_request(const iresponder& responder, const utility::timing& timer, object_info& info,
                             block_reason reason, block_answer answer = block_answer::page);

// The same procedure for a response check (`reason.side` is set to the
// response side).
response_result block_response(const iresponder& responder, const utility::timing& timer, object_info& record,
                               block_reason reason);

} // namespace br
