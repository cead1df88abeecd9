#pragma once

#include <memory>

namespace cfg {
struct storage;
}

namespace hv {

// The filter daemon's object graph, built at start and torn down at the end
// of the run; the main loop owns the one instance and is its only caller.
class application {
public:
    application();
    ~application();
    application(const application&) = delete;
    application& operator=(const application&) = delete;

    // Builds the filtering services on the first call (failures propagate)
    // and rebuilds them from a fresh configuration later (failures are logged
    // and the previous services stay).
    void do_reload();
    void stop();

private:
    // Loaded once at start; reloads load their own and never replace it.
    std::shared_ptr<cfg::storage> startup_config;
    bool first_build = true;
    bool stopped = false;
};

} // namespace hv
