/*
 * Passes warning messages on to the ZRLOG_WARN log stream unchanged.
 */
#include "adblock/logger.h"

#include "kernel_daemon/zrlog.h"

namespace zrs {

void logger::warning(const std::string& message)
{
    ZRLOG_WARN << message;
}

} // namespace zrs
