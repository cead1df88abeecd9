#pragma once

#include "policy/responder.h"

#include <initializer_list>
#include <memory>
#include <type_traits>

namespace br::detail {

// A borrowed reference to one callable check, for a walk over checks that
// are not in the policy's list (lambdas capture more than a std::function
// holds in place, so owning copies would cost a heap allocation each); a
// reference is enough since the list lives only for the call. Only for
// arguments of first_block.
class check_ref {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, check_ref>>>
    check_ref(F&& f) // NOLINT(bugprone-forwarding-reference-overload): implicit on purpose
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o) -> request_result { return (*static_cast<std::remove_reference_t<F>*>(o))(); })
    {
    }

    request_result operator()() const { return call_(object_); }

private:
    void* object_;
    request_result (*call_)(void*);
};

// The answer of a check that did not pass: must be a block with its answer,
// else std::runtime_error with `unexpected_verdict` or `empty_response`.
request_result accept_block(request_result r, const char* unexpected_verdict, const char* empty_response);

// Runs the checks in order; the first verdict other than 0 ends the walk and
// must be a block with its answer, else std::runtime_error with
// `unexpected_verdict` (any verdict but 1) or `empty_response`. {0, empty}
// when every check passes.
request_result first_block(std::initializer_list<check_ref> checks, const char* unexpected_verdict,
                           const char* empty_response);

} // namespace br::detail
