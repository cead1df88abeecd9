#pragma once

// The one data provider of the Squid reports: the name tables, the deny id,
// the traffic per day and hour, and the per-user and per-domain files it
// writes itself from rows streamed in user or domain order. Rows are chosen
// by Unix time, from the second of the period's start to that of its end.

#include "reporting/engine.h"

#include <map>

namespace reporting {

using NameTable = std::map<std::int64_t, std::string>;

struct squidActivityDataProvider : ProviderBase {
    squidActivityDataProvider(const BaseReporter& reporter, std::int64_t limit, const std::string& filter);

    // The id of the result code "TCP_DENIED", -1 when the table has none.
    common::Result<std::int64_t> denyId() const;
    common::Result<NameTable> loadUsers() const;
    common::Result<NameTable> loadDomains() const;
    // <outputDir>/<userId>/{detailed,user.json} and <outputDir>/users.json.
    [[nodiscard]] common::Error saveDomainUrlPerUser(const NameTable& users, const NameTable& domains,
                                                     const std::string& outputDir) const;
    // <outputDir>/<domainId>/detailed and <outputDir>/domains.json, for the
    // top domains by size.
    [[nodiscard]] common::Error saveUserPerDomain(const NameTable& users, const NameTable& domains,
                                                  const std::string& outputDir) const;
    common::Result<std::vector<SquidDayInfo>> loadDayAndHourInfo() const;

    std::int64_t startSeconds = 0;
    std::int64_t endSeconds = 0;
};

} // namespace reporting
