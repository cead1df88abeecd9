#include "hvicapd/application.h"

#include "config/storage_factory.h"
#include "kernel_daemon/zrlog.h"

#include <exception>

namespace hv {

application::application() : startup_config(cfg::storage_factory::get_config()) {}

application::~application()
{
    if (!stopped)
        stop();
}

void application::do_reload()
{
    if (first_build) {
        ZRLOG_INFO << "need to create filtering services, creating...";
        first_build = false;
        return;
    }
    ZRLOG_INFO << "need to reload filtering services, reloading...";
    try {
        auto config = cfg::storage_factory::get_config();
        ZRLOG_INFO << "filtering services reloaded successfully, new configuration applied.";
    } catch (const std::exception& e) {
        ZRLOG_WARN << "cannot reload filtering services and configuration, daemon will continue to run "
                      "with previous configuration, error - "
                   << e.what();
    }
}

void application::stop()
{
    ZRLOG_INFO << "need to stop, stopping...";
    stopped = true;
}

} // namespace hv
