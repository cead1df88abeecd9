#pragma once

// The REST API of hvmgrd: recent events, Squid's cache-manager pages and the
// report jobs. The controllers keep no state of their own beyond what they
// are built with, so each serves all requests of its routes at once.

#include "common/error.h"
#include "common/folders.h"
#include "monitoring/sql_realtime.h"
#include "reporting/report_controller.h"
#include "reporting/sql_reader.h"
#include "service/rest.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace controllers {

// The answer to every failure of a route: 500 with the error's text.
void ErrorAnswer(service::Response& response, const std::string& text);

class IcapAnalyticsController {
public:
    explicit IcapAnalyticsController(std::shared_ptr<reporting::SqlReader> reader)
        : reader_(std::move(reader))
    {
    }
    void GetLastItems(service::Response& response, service::Request& request,
                      const service::Next& next) const;

private:
    std::shared_ptr<reporting::SqlReader> reader_;
};

class SquidCommandController {
public:
    explicit SquidCommandController(std::int64_t squid_port) : squidPort(squid_port) {}
    void GetInfo(service::Response& response, service::Request& request, const service::Next& next) const;

private:
    std::int64_t squidPort;
};

class ReportingController {
public:
    explicit ReportingController(std::shared_ptr<reporting::ReportController> reporter)
        : reporter_(std::move(reporter))
    {
    }
    void GetReports(service::Response& response, service::Request& request, const service::Next& next) const;
    void StartReport(service::Response& response, service::Request& request, const service::Next& next) const;

private:
    std::shared_ptr<reporting::ReportController> reporter_;
};

// The four routes over the realtime store (which must be open) and the Squid
// port; `reports` stands for the report jobs of <Var>/reports.
common::Result<std::vector<service::RestRoute>>
NewRoutes(const common::Folders& folders, std::shared_ptr<monitoring::SqlRealtime> realtime,
          std::int64_t squid_port, std::shared_ptr<reporting::ReportController> reports = {});

} // namespace controllers
