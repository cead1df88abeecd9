/*
 * Starts and stops modules, both in list order. Start ends at the first failure and leaves earlier
 * modules running; cleaning up is the caller's choice through Stop, which calls every module,
 * started or not.
 */
#include "common/module.h"

#include "common/logging.h"

namespace common {

Error Modules::Start()
{
    auto& log = GetLogger(logger_);
    log.Info("Starting modules...");
    for (auto& module : modules_)
        if (auto error = module->Start())
            return error;
    log.Info("Modules are started");
    return {};
}

void Modules::Stop()
{
    auto& log = GetLogger(logger_);
    log.Info("Stopping all modules...");
    for (auto& module : modules_)
        module->Stop();
    log.Info("Modules are stopped");
}

} // namespace common
