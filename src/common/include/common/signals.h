#pragma once

#include <atomic>
#include <memory>

namespace common {

// The two requests a daemon's main loop polls. Only the watcher sets them; the
// main loop clears NeedReload once it has reloaded.
struct Signals {
    std::atomic<bool> NeedExit{false};
    std::atomic<bool> NeedReload{false};
};

// Catches SIGINT, SIGTERM and SIGHUP from now on and starts the watcher that
// turns them into the two flags. A hang-up sets NeedReload; an interrupt or a
// termination sets NeedExit and ends the watcher, after which the three
// signals stay caught and have no effect. Cannot fail.
std::shared_ptr<Signals> NewSignals();

} // namespace common
