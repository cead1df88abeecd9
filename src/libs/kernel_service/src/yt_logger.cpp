/*
 * Writes the yt client's API and seed-file errors to the daemon's error log, under separate
 * prefixes.
 */
#include "kernel_service/yt_logger.h"

#include "kernel_daemon/zrlog.h"

namespace yt {

void logger::ytapi_error(const char* text)
{
    ZRLOG_ERROR << "durozed::ytapi3: " << text;
}

void logger::preseed_file_load_error(const char* text)
{
    ZRLOG_ERROR << "durozed::cache: " << text;
}

} // namespace yt
