#pragma once

#include "common/error.h"
#include "monitoring/event.h"
#include "url.h"

#include <string>

namespace monitoring::detail {

// GetTld for a URL already parsed (or not), so Init parses each URL once.
std::string TldOf(const MonitoringEvent& event, const common::Result<Url>& parsed);

} // namespace monitoring::detail
