#pragma once

#include "common/error.h"

#include <memory>
#include <vector>

namespace hvmgrd {

// One part of the daemon's work, run on tasks of its own between Start and
// Stop. A module is built for one run of the modules and never started twice;
// destroying a started module must end its tasks without logging.
class Module {
public:
    virtual ~Module() = default;
    // Starts the module's tasks; an error means the daemon must end.
    virtual common::Error Start() = 0;
    // Ends the module's tasks; called whether or not Start ran or succeeded.
    virtual void Stop() = 0;
};

// The modules of one run, started in order and stopped in the same order.
class Modules {
public:
    Modules() = default;
    explicit Modules(std::vector<std::unique_ptr<Module>> modules) : modules_(std::move(modules)) {}

    // Starts each module in turn; the first error is returned at once, with
    // the modules started before it left running.
    common::Error Start();
    // Stops every module, each to its end.
    void Stop();

    std::size_t size() const { return modules_.size(); }

private:
    std::vector<std::unique_ptr<Module>> modules_;
};

} // namespace hvmgrd
