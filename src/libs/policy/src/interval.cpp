/*
 * Accepts hours 0 to 23 and minutes 0 to 59, and throws for anything else.
 */
#include "policy/policy.h"

#include <stdexcept>

namespace br {

interval::interval(std::uint64_t h, std::uint64_t m) : hours(h), minutes(m)
{
    if (h > 23)
        throw std::runtime_error("br::interval - invalid hour");
    if (m > 59)
        throw std::runtime_error("br::interval - invalid minute");
}

} // namespace br
