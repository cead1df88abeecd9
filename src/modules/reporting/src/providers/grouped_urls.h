#pragma once

#include "reporting/engine.h"

#include <map>
#include <utility>

namespace reporting {

// The URL lists of many (user, domain) pairs from one query: each list is
// the one domainDataProvider::loadUrls gives for the domain with the filter
// followed by " and user_name_id = <user>", in the same order and cut at the
// same limit, but without rates (they are shares of each caller's domain).
struct groupedUrlsDataProvider : ProviderBase {
    groupedUrlsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    using Key = std::pair<std::int64_t, std::int64_t>; // user id, domain id
    common::Result<std::map<Key, DomainUrlInfos>> loadUrls(const std::vector<std::int64_t>& userIds,
                                                           const std::string& ordering) const;

private:
    std::int64_t limit_;
};

} // namespace reporting
