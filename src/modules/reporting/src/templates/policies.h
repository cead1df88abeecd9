#pragma once

// The top policies, each with its users (their domains under the policy,
// those domains' URLs and the users' hours under the policy), its client
// addresses, hours and days.

#include "reporting/engine.h"
#include "templates/item_tree.h"

namespace reporting {

class policiesOverallReport final : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    std::string order;
    std::string filter;
    // The URL lists of an item's users from one query rather than one per
    // user and domain (the files are the same; the query count drops from
    // records x drill-down^2 to about records x drill-down).
    bool groupedUrls = true;

private:
    BaseReporter reporter_;
    ItemOrders orders_;
};

} // namespace reporting
