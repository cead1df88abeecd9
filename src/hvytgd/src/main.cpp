/*
 * Starts the daemon by handing lookupd the functions that read the configuration, make the worker,
 * reload it and give its port.
 */
#include "common/folders.h"
#include "hvytgd/config.h"
#include "hvytgd/durozed.h"
#include "lookupd/frame.h"

int main()
{
    const auto build = common::CurrentBuildIdentity();
    lookupd::Setup<hvytgd::Config> setup;
    setup.new_config = hvytgd::NewConfig;
    setup.new_worker = [](const common::BuildIdentity&, const hvytgd::Config& config) {
        return common::Result<std::shared_ptr<lookupd::Worker>>(std::make_shared<hvytgd::DuRozed>(config));
    };
    setup.reload = [](lookupd::Worker& worker, const hvytgd::Config& config) {
        // The cast holds because new_worker above makes nothing but DuRozed objects.
        return static_cast<hvytgd::DuRozed&>(worker).Reload(config);
    };
    setup.port = [](const hvytgd::Config& config) { return config.DaemonPort; };
    // Requests in progress are not waited for; the cache is saved.
    setup.drain_at_stop = false;
    // `build` and `setup` are captured by reference; both live in main until RunDaemon returns.
    return lookupd::RunDaemon("Halvetra YouTube Guard Daemon", build,
                              [&] { return lookupd::App<hvytgd::Config>::New(build, setup); });
}
