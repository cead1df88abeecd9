#pragma once

// The domain, user and client-address reports: the top entries of the
// period, each with a folder of drill-down files; the specific twins are
// narrowed to the users, domains, policies and addresses a job lists.

#include "reporting/engine.h"

namespace reporting {

class domainsOverallReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string order;
    std::string filter;
    std::string _domainListOrder, _usersOrder, _urlsOrder, _ipsOrder, _hoursOrder, _datesOrder;
};

class domainsSpecificReport final : public domainsOverallReport {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
};

class usersOverallReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string order;
    std::string filter;
    std::string _userListOrder, _ipsOrder, _hoursOrder, _datesOrder, _categoriesOrder, _domainsOrder,
        _urlsOrder;
    // Each level below the list for all the users from one query rather
    // than one query per user and domain; the files are the same.
    bool groupedDrillDown = true;
};

class usersSpecificReport final : public usersOverallReport {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;

    std::string filter; // its preset: blocked or unproductive traffic only
};

class ipsOverallReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string order;
    std::string filter;
    std::string _ipListOrder, _usersOrder, _hoursOrder, _datesOrder, _categoriesOrder, _domainsOrder,
        _urlsOrder;
    // Each level below the list for all the addresses from one query, as in
    // the users report; the files are the same.
    bool groupedDrillDown = true;
};

class ipsSpecificReport final : public ipsOverallReport {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;

    std::string filter;
};

} // namespace reporting
