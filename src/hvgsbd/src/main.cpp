#include "common/folders.h"
#include "hvgsbd/checker.h"
#include "hvgsbd/config.h"
#include "lookupd/frame.h"

int main()
{
    const auto build = common::CurrentBuildIdentity();
    lookupd::Setup<hvgsbd::Config> setup;
    setup.new_config = hvgsbd::NewConfig;
    setup.new_worker = [](const common::BuildIdentity& identity, const hvgsbd::Config& config) {
        auto checker = hvgsbd::Checker::New(identity, config);
        return common::Result<std::shared_ptr<lookupd::Worker>>(checker.value, checker.error);
    };
    setup.reload = [](lookupd::Worker& worker, const hvgsbd::Config& config) {
        return static_cast<hvgsbd::Checker&>(worker).Reload(config);
    };
    setup.port = [](const hvgsbd::Config& config) { return config.DaemonPort; };
    // The stop waits for the requests in progress, then closes the client.
    setup.drain_at_stop = true;
    return lookupd::RunDaemon("Halvetra Google Safe Browsing Daemon", build,
                              [&] { return lookupd::App<hvgsbd::Config>::New(build, setup); });
}
