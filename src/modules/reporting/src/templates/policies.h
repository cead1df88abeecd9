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
    // Each level of the tree below the list for all the policies from one
    // query, as in the category report; the files are the same.
    bool groupedDrillDown = true;

private:
    BaseReporter reporter_;
    ItemOrders orders_;
};

} // namespace reporting
