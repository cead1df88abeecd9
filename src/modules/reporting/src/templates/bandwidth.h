#pragma once

// Traffic over time: one entry per day of the period with its hours, or one
// entry per hour of the day summed over the period; the specific twins are
// narrowed to the users, domains, policies and addresses a job lists.

#include "reporting/engine.h"

namespace reporting {

class daysBandwidthOverallReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string order;
    std::string filter;
    std::string _hoursOrder;
    std::string _datesOrder;
};

class daysBandwidthSpecificReport final : public daysBandwidthOverallReport {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;

    std::string order; // its own preset, copied to the overall one
};

class hoursBandwidthOverallReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string order;
    std::string filter;
    std::string _hoursOrder;
};

class hoursBandwidthSpecificReport final : public hoursBandwidthOverallReport {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;

    std::string order;
};

} // namespace reporting
