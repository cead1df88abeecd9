#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/signals.h"
#include "lookupd/log.h"
#include "lookupd/server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lookupd {

// What the frame needs of a daemon's worker.
class Worker {
public:
    virtual ~Worker() = default;
    // The routes the server serves, bound to this worker.
    virtual Routes MakeRoutes() = 0;
    // Called at stop, after the server was stopped (when it is).
    virtual void Stop() = 0;
};

// The pieces one daemon plugs into the application object.
template <typename Config>
struct Setup {
    // Reads the daemon's settings (and logs them without secrets).
    std::function<common::Result<Config>(const common::BuildIdentity&)> new_config;
    std::function<common::Result<std::shared_ptr<Worker>>(const common::BuildIdentity&, const Config&)>
        new_worker;
    // Hands a freshly read record to the worker.
    std::function<common::Error(Worker&, const Config&)> reload;
    std::function<std::int64_t(const Config&)> port;
    // Whether the stop waits for the requests in progress.
    bool drain_at_stop = false;
};

class Application {
public:
    virtual ~Application() = default;
    virtual void Reload() = 0;
    virtual void Stop() = 0;
    virtual std::uint16_t Port() const = 0;
};

template <typename Config>
class App final : public Application {
public:
    static common::Result<std::unique_ptr<Application>> New(const common::BuildIdentity& build,
                                                            Setup<Config> setup)
    {
        Log("Constructing new application object...");
        auto config = setup.new_config(build);
        if (config.error)
            return {nullptr, config.error};
        auto worker = setup.new_worker(build, config.value);
        if (worker.error)
            return {nullptr, worker.error};
        auto server = Server::New(setup.port(config.value), worker.value->MakeRoutes());
        if (server.error)
            return {nullptr, server.error};
        Log("Serving on 127.0.0.1:%v", server.value->Port());
        std::unique_ptr<App> app(new App);
        app->build_ = build;
        app->config_ = std::move(config.value);
        app->worker_ = std::move(worker.value);
        app->server_ = std::move(server.value);
        app->setup_ = std::move(setup);
        Log("New application object is constructed successfully.");
        return {std::move(app), {}};
    }

    void Reload() override
    {
        Log("Reloading application object configuration...");
        auto config = setup_.new_config(build_);
        if (config.error) {
            Log("Application object cannot reload configuration. Error: %v", config.error);
            return;
        }
        Log("New configuration was read successfully, proceeding to reload...");
        if (auto error = setup_.reload(*worker_, config.value)) {
            Log("Application object cannot reload configuration. New configuration is NOT applied. Error: %v",
                error);
            return;
        }
        config_ = std::move(config.value);
        Log("Application object successfully reloaded configuration.");
    }

    void Stop() override
    {
        Log("Stopping the application object...");
        if (setup_.drain_at_stop)
            server_->Stop(true);
        worker_->Stop();
        Log("Application object was successfully stopped.");
    }

    std::uint16_t Port() const override { return server_->Port(); }

private:
    App() = default;

    common::BuildIdentity build_;
    Config config_;
    std::shared_ptr<Worker> worker_;
    std::unique_ptr<Server> server_;
    Setup<Config> setup_;
};

// The entry routine, with the daemon's title in its start, failure and end
// lines ("<title> <number> is starting...", "<title> cannot start, error: ...",
// "<title> is stopped"): builds the application, polls the signal flags every
// `poll` and reloads or stops. Returns the exit status (1 when the start
// failed).
int RunDaemon(const std::string& title, const common::BuildIdentity& build,
              const std::function<common::Result<std::unique_ptr<Application>>()>& make_app,
              std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// "Config object is " and the settings, as given.
void LogConfig(const std::string& fields);

// A secret shown only as set or not.
inline const char* SetOrNot(const std::string& secret)
{
    return secret.empty() ? "(not set)" : "(set)";
}

} // namespace lookupd
