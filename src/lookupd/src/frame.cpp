/*
 * Carries a daemon from start to exit on the calling thread: the application is built first, then
 * one loop polls the signal flags, so a reload and the stop never overlap.
 */
#include "lookupd/frame.h"

#include <thread>

namespace lookupd {

int RunDaemon(const std::string& title, const common::BuildIdentity& build,
              const std::function<common::Result<std::unique_ptr<Application>>()>& make_app,
              std::chrono::milliseconds poll)
{
    Log("%v %v is starting...", title, Number(build));
    auto app = make_app();
    if (app.error) {
        Log("%v cannot start, error: %v", title, app.error);
        return 1;
    }
    // Until here SIGINT, SIGTERM and SIGHUP keep their default effect.
    const auto signals = common::NewSignals();
    while (!signals->NeedExit) {
        // A reload already begun finishes before the exit flag is looked at again. A pass that
        // reloaded skips the sleep; otherwise a signal can wait about one `poll`, 500 ms by
        // default.
        if (signals->NeedReload) {
            Log("Got signal to reload configuration, reloading the application...");
            app.value->Reload();
            signals->NeedReload = false;
            Log("Configuration reload signal handled successfully.");
        } else {
            std::this_thread::sleep_for(poll);
        }
    }
    Log("Got signal to exit, exiting the application ...");
    app.value->Stop();
    Log("%v is stopped", title);
    return 0;
}

void LogConfig(const std::string& fields)
{
    Log("Config object is %v", fields);
}

} // namespace lookupd
