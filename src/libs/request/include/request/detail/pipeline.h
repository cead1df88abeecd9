#pragma once

#include "policy/responder.h"

#include <functional>
#include <initializer_list>

namespace br::detail {

// Runs the checks in order; the first verdict other than 0 ends the walk and
// must be a block with its answer, else std::runtime_error with
// `unexpected_verdict` (any verdict but 1) or `empty_response`. {0, empty}
// when every check passes.
check_result first_block(std::initializer_list<std::function<check_result()>> checks,
                         const char* unexpected_verdict, const char* empty_response);

} // namespace br::detail
