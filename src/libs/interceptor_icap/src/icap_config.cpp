/*
 * Derives the default thread count from the cores the scheduler allows, or 9 when that fails.
 */
#include "interceptor_icap/icap_config.h"

#include <sched.h>

namespace icap {

std::uint64_t default_threads()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 9;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? static_cast<std::uint64_t>(count) : 9;
}

} // namespace icap
