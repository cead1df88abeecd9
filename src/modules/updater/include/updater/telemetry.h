#pragma once

#include "common/error.h"
#include "updater/config.h"
#include "updater/service.h"

#include <memory>
#include <string>

namespace updater {

// Logs where the sharing choices come from and reads them.
TelemetryInfo NewTelemetryInfo(const Config& config);

// Uploads the recategorised and the uncategorised domains, gzip-packed, when
// the administrator allows it. Never fails the run.
class TelemetryUploader {
public:
    TelemetryUploader(const Config& config, std::shared_ptr<const Service> service);

    void Run();
    [[nodiscard]] common::Error uploadDomainsForCategorization();
    [[nodiscard]] common::Error uploadTelemetryFile(const std::string& path, const std::string& name);

private:
    Config config_;
    std::shared_ptr<const Service> service_;
};

} // namespace updater
