#pragma once

#include "ldap/library.h"
#include "localization/factory.h"
#include "policy/processors.h"

#include <functional>
#include <memory>

namespace cfg {
struct storage;
}

namespace hv {

// The one object through which the ICAP service reaches the filtering: the
// server holds it as its policy selector, and reloads swap what is behind it.
class module : public br::processors {
public:
    // Builds a new selector from `config` and swaps it in; on any failure the
    // previous selector keeps serving. Called on the main thread only.
    virtual void reload(std::shared_ptr<cfg::storage> config) = 0;
};

// What a selector is built from at each reload.
struct build_inputs {
    std::shared_ptr<localization::factory> codecs;
    std::shared_ptr<protocol::ldap::library> ldap;
    std::shared_ptr<br::ilogger> logger;
};

// Builds the policy selector of one configuration (engines, services and one
// processor per policy). Throws on failure.
using selector_builder =
    std::function<std::shared_ptr<br::processors>(const std::shared_ptr<cfg::storage>&, const build_inputs&)>;

class module_factory {
public:
    // Throws "br::module - invalid ICU parameter", "... invalid ldap parameter" or
    // "... invalid logger parameter". Without a builder (no policy engine linked)
    // reloads succeed and leave the module empty: every transaction passes.
    static std::shared_ptr<module> get_module(std::shared_ptr<localization::factory> codecs,
                                              std::shared_ptr<protocol::ldap::library> ldap,
                                              std::shared_ptr<br::ilogger> logger,
                                              selector_builder builder = {});
};

} // namespace hv
