#include "kernel_service/processors_builder.h"

#include "config/storage.h"
#include "kernel_service/assembly.h"
#include "policy_engine/selector.h"

namespace hv {

std::shared_ptr<br::processors> build_processors(const std::shared_ptr<cfg::storage>& config,
                                                 const build_inputs& inputs)
{
    // The services record goes out of scope here; the processors' copies keep
    // the engines alive until the last transaction that uses them ends.
    const br::services services = make_services(*config, inputs);
    return br::processors_factory::get_processors(config->policies, services, inputs.logger);
}

} // namespace hv
