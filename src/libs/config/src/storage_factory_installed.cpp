/*
 * Builds the storage from the bin, etc, var and temp paths that a default-constructed
 * predefined_paths reports, through the install_paths overload.
 */
#include "config/storage_factory.h"
#include "kernel_daemon/predefined_paths.h"

namespace cfg {

std::shared_ptr<storage> storage_factory::get_config()
{
    const zr::predefined_paths paths;
    return get_config(install_paths{paths.get_bin_path(), paths.get_etc_path(), paths.get_var_path(),
                                    paths.get_temp_path()});
}

} // namespace cfg
