#pragma once

#include "common/error.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace common {

// One part of a daemon's work, run on tasks of its own between Start and
// Stop. A module is built for one run of the modules and never started twice;
// destroying a started module must end its tasks without logging.
class Module {
public:
    virtual ~Module() = default;
    // Starts the module's tasks; an error means the daemon must end.
    virtual Error Start() = 0;
    // Ends the module's tasks; called whether or not Start ran or succeeded.
    virtual void Stop() = 0;
};

// The modules of one run, started in order and stopped in the same order,
// logging under the daemon's own component name.
class Modules {
public:
    Modules() = default;
    Modules(std::vector<std::unique_ptr<Module>> modules, std::string logger)
        : modules_(std::move(modules)), logger_(std::move(logger))
    {
    }

    // Starts each module in turn; the first error is returned at once, with
    // the modules started before it left running.
    Error Start();
    // Stops every module, each to its end.
    void Stop();

    std::size_t size() const { return modules_.size(); }

private:
    std::vector<std::unique_ptr<Module>> modules_;
    std::string logger_;
};

// A component with Start and Stop of its own as a module.
template <class Component>
class ComponentModule final : public Module {
public:
    explicit ComponentModule(std::unique_ptr<Component> component) : component_(std::move(component)) {}
    Error Start() override { return component_->Start(); }
    void Stop() override { component_->Stop(); }

private:
    std::unique_ptr<Component> component_;
};

template <class Component>
std::unique_ptr<Module> AsModule(std::unique_ptr<Component> component)
{
    return std::make_unique<ComponentModule<Component>>(std::move(component));
}

} // namespace common
