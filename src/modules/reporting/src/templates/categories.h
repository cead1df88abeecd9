#pragma once

// The top categories of the hosts visited, each with its users (their
// domains within the category, those domains' URLs and the users' hours),
// its client addresses, hours and days; the specific twin is narrowed to the
// users, domains, policies and addresses a job lists and orders by bandwidth.

#include "reporting/engine.h"
#include "templates/item_tree.h"

namespace reporting {

class categoriesOverallReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    std::string order;
    std::string filter;
    // Each level of the tree below the list for all the categories from one
    // query rather than one query per category, user and domain: the files
    // are the same, and the query count drops from records x drill-down^2
    // to about ten.
    bool groupedDrillDown = true;

protected:
    BaseReporter reporter_;
    ItemOrders orders_;
};

class categoriesSpecificReport final : public categoriesOverallReport {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
};

} // namespace reporting
