#pragma once

#include "common/error.h"

#include <string>

namespace reporting {

// The report jobs as the REST routes see them.
class ReportController {
public:
    virtual ~ReportController() = default;
    // The JSON list of report folders with their state.
    virtual common::Result<std::string> GetSerializedReports() = 0;
    // Starts the job of that name; the report runs on in the background.
    virtual common::Error StartReport(const std::string& name) = 0;
};

} // namespace reporting
