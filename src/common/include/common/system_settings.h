#pragma once

#include "common/json.h"

#include <string>
#include <tuple>

namespace common {

// Where this host keeps Squid's logs and the sudo program.
struct SystemSettings {
    std::string SquidLogDir;
    std::string SudoPath;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(Field("squid_log_dir", &SystemSettings::SquidLogDir),
                               Field("sudo_path", &SystemSettings::SudoPath));
    }
};

// "/usr/bin/sudo" and "/var/log/squid", each replaced by its fallback only
// when nothing exists at it. Cannot fail.
SystemSettings NewSystemSettings();

// `first`, unless looking it up says it does not exist; then `fallback`.
std::string FirstUnlessMissing(const std::string& first, const std::string& fallback);

} // namespace common
