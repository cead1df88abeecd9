/*
 * Settles two default paths by probing the disk: each setting takes its first path unless stat
 * reports ENOENT, so a look-up that is denied still keeps it.
 */
#include "common/system_settings.h"

#include <cerrno>
#include <sys/stat.h>

namespace common {

std::string FirstUnlessMissing(const std::string& first, const std::string& fallback)
{
    struct stat info {};
    if (::stat(first.c_str(), &info) != 0 && errno == ENOENT)
        return fallback;
    return first;
}

SystemSettings NewSystemSettings()
{
    SystemSettings settings;
    settings.SudoPath = FirstUnlessMissing("/usr/bin/sudo", "/usr/local/bin/sudo");
    settings.SquidLogDir = FirstUnlessMissing("/var/log/squid", "/var/squid/logs");
    return settings;
}

} // namespace common
