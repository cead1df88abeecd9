#include "common/folders.h"
#include "hvytgd/config.h"
#include "hvytgd/durozed.h"
#include "lookupd/frame.h"

int main()
{
    const auto build = common::CurrentBuildIdentity();
    lookupd::Parts<hvytgd::Config> parts;
    parts.new_config = hvytgd::NewConfig;
    parts.new_worker = [](const common::BuildIdentity&, const hvytgd::Config& config) {
        return common::Result<std::shared_ptr<lookupd::Worker>>(std::make_shared<hvytgd::DuRozed>(config));
    };
    parts.reload = [](lookupd::Worker& worker, const hvytgd::Config& config) {
        return static_cast<hvytgd::DuRozed&>(worker).Reload(config);
    };
    parts.port = [](const hvytgd::Config& config) { return config.DaemonPort; };
    // Requests in progress are not waited for; the cache is saved.
    parts.drain_at_stop = false;
    return lookupd::RunDaemon("Halvetra YouTube Guard Daemon", build,
                              [&] { return lookupd::App<hvytgd::Config>::New(build, parts); });
}
