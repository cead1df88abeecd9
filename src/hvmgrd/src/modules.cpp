/*
 * Starts and stops the held modules in list order, with log lines around each pass.
 */
#include "hvmgrd/modules.h"

#include "common/logging.h"

namespace hvmgrd {

common::Error Modules::Start()
{
    auto& log = common::GetLogger("hvmgrd");
    log.Info("Starting modules...");
    // The first error leaves later modules unstarted and earlier ones running; stopping them is
    // left to the caller.
    for (auto& module : modules_)
        if (auto error = module->Start())
            return error;
    log.Info("Modules are started");
    return {};
}

void Modules::Stop()
{
    auto& log = common::GetLogger("hvmgrd");
    log.Info("Stopping all modules...");
    for (auto& module : modules_)
        module->Stop();
    log.Info("Modules are stopped");
}

} // namespace hvmgrd
