#pragma once

// The report templates over Squid's access log. They load the user and
// domain names once, narrow by the job's lists without querying, and leave
// the per-user and per-domain files to the provider.

#include "providers/squid.h"
#include "reporting/engine.h"

namespace reporting {

// " and tld_id in (...)" and " and user_name_id in (...)" for the job's
// "include_domains" and "include_users", matched exactly against the name
// tables; " and NULL = NULL" for a list none of whose names is known.
common::Result<std::string> createSquidLimitingFilter(const BaseReporter& base, const Params& params,
                                                      const NameTable& allDomains, const NameTable& allUsers);

// The common start of every Squid template.
class squidReport : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;

    BaseReporter reporter_;
    std::string order; // not used
    std::string filter;
    Params limits;

protected:
    enum class Kind { Bandwidth, Denied, Other };
    // Loads the names and the deny id, adds the progress steps of `kind` on
    // the way, and completes `filter` with the job's lists and the deny
    // condition (nothing more once a denied-requests report knows no deny id).
    common::Error prepare(Kind kind);
    common::Result<std::string> folder(const std::string& outputDir, const std::string& name,
                                       bool withError) const;

    NameTable users;
    NameTable domains;
    std::int64_t denyId = -1;
};

class squidBandwidthReport final : public squidReport {
public:
    common::Error run(const std::string& outputDir) override;
};

class squidTopDomainsReport final : public squidReport {
public:
    common::Error run(const std::string& outputDir) override;
};

class squidUserActivitiesReport final : public squidReport {
public:
    common::Error run(const std::string& outputDir) override;
};

class squidDeniedRequestsReport final : public squidReport {
public:
    common::Error run(const std::string& outputDir) override;
};

} // namespace reporting
