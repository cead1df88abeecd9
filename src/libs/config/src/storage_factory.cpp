/*
 * Builds the complete storage object from an installation's folders. It first checks that the
 * folders exist, then loads daemon options, replicated settings, policies, service paths and ICAP
 * settings in that order, because later steps use earlier results. An exception from any step
 * leaves the caller without a storage object.
 */
#include "config/storage_factory.h"

#include "config/loader.h"
#include "config/replicated.h"
#include "config/service_loader.h"
#include "kernel_daemon/predefined_paths.h"

#include <filesystem>
#include <stdexcept>

namespace cfg {
namespace fs = std::filesystem;

namespace {

void require_folder(const std::string& path, const char* label)
{
    // Only existence counts; a failing query reports its own error.
    if (!fs::exists(path))
        throw std::runtime_error(std::string("cfg::loader::load - ") + label + " path '" + path +
                                 "' does not exist or is not accessible");
}

} // namespace

// Temp is nested in var, not in the root: "/srv/app" gives "/srv/app/var/temp".
install_paths install_paths::under(const std::string& root)
{
    install_paths p;
    p.bin = zr::join_path(root, "bin");
    p.etc = zr::join_path(root, "etc");
    p.var = zr::join_path(root, "var");
    p.temp = zr::join_path(p.var, "temp");
    return p;
}

std::shared_ptr<storage> storage_factory::get_config(const install_paths& paths)
{
    const loader files(paths.bin, paths.etc, paths.var, paths.temp);
    require_folder(files.path_bin, "bin");
    require_folder(files.path_etc, "etc");
    require_folder(files.path_var, "var");
    require_folder(files.path_temp, "tmp");

    auto config = std::make_shared<storage>();
    files.load_daemon(config->response_options, config->ldap_options);

    replicated shared;
    files.load_replicated(shared);
    // Set after load_replicated, so the daemon's response options are the ones load_policies sees.
    shared.response_options = config->response_options;
    files.load_policies(shared, config->policies);

    const service_loader engines(files.path_etc, files.path_var, files.path_temp);
    // Needs the loaded policies and may switch off features in them.
    engines.load(config->policies, config->service_config);

    files.load_icap(config->icap_config, config->history_options);
    // Runs after load_icap so the names are added to an already loaded icap_config.
    for (const auto& policy : config->policies)
        if (policy.hide_history)
            config->icap_config.hidden_policies.insert(policy.name);
    return config;
}

} // namespace cfg
