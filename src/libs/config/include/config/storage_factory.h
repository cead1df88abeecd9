#pragma once

#include "config/storage.h"

#include <memory>
#include <string>

namespace cfg {

// The four install folders a configuration is loaded from.
struct install_paths {
    std::string bin;
    std::string etc;
    std::string var;
    std::string temp;

    // bin, etc, var and var/temp under an install root.
    static install_paths under(const std::string& root);
};

class storage_factory {
public:
    // Loads the whole configuration of the installed product (the fixed
    // install root). All or nothing: throws std::runtime_error on the first
    // fault and returns only a complete record.
    static std::shared_ptr<storage> get_config();
    // The same over given folders (tests use fixture trees).
    static std::shared_ptr<storage> get_config(const install_paths& paths);
};

} // namespace cfg
