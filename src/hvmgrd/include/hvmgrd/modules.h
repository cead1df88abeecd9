#pragma once

#include "common/module.h"

#include <memory>
#include <vector>

namespace hvmgrd {

using Module = common::Module;

// The modules of one run of the management daemon, logging as "hvmgrd".
class Modules : public common::Modules {
public:
    Modules() = default;
    explicit Modules(std::vector<std::unique_ptr<Module>> modules)
        : common::Modules(std::move(modules), "hvmgrd")
    {
    }
};

} // namespace hvmgrd
