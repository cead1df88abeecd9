#pragma once

#include "kernel_service/module.h"

namespace hv {

// The module's builder in the daemon: the shared engines of `config`, then
// one policy processor per policy over them.
std::shared_ptr<br::processors> build_processors(const std::shared_ptr<cfg::storage>& config,
                                                 const build_inputs& inputs);

} // namespace hv
