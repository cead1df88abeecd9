#pragma once

#include "history/options.h"
#include "interceptor_icap/icap_config.h"
#include "kernel_service/service_config.h"
#include "ldap/options.h"
#include "policy/policy.h"

#include <list>

namespace cfg {

// The whole filter configuration of one load. Built in one call by
// storage_factory::get_config and never changed afterwards: a reload
// replaces it as a whole.
struct storage {
    std::list<br::policy> policies; // enabled policy folders, in folder order
    br::response_options response_options;
    hv::service_config service_config;
    protocol::ldap::options ldap_options;
    history::options history_options;
    icap::icap_config icap_config;
};

} // namespace cfg
