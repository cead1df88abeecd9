/*
 * Loads the URLs of several users in one query and splits the rows into lists by user and domain.
 * The query itself has no limit; the cut is made per list while the rows are handed out, which
 * relies on the order the query gives them. Rates are left to the caller.
 */
#include "providers/grouped_urls.h"

#include "providers/rows.h"

namespace reporting {

namespace {

// User and domain lead the ORDER BY, so within one pair the rows come in the wanted order, with
// ties settled by the URL's texts.
const QueryMap grouped_queries = {
    {"usersDomainsUrls",
     "SELECT filtered.user_name_id, filtered.tld_id, monitor_host.value, monitor_path.value, "
     "monitor_query.value, filtered.hits, filtered.offensive, filtered.unproductive, filtered.size FROM "
     "(SELECT "
     "user_name_id, tld_id, host_id, path_id, query_id, COUNT(id) AS hits, SUM(offensive) AS offensive, "
     "SUM(unproductive) AS unproductive, SUM(size_approx) AS size, COUNT(DISTINCT user_ip_id) as ips FROM "
     "monitor_event WHERE date >= '%s' AND date <= '%s' AND user_name_id IN (%s) {{EVENT_FILTER}} GROUP BY "
     "user_name_id, tld_id, host_id, path_id, query_id) AS filtered JOIN monitor_path ON "
     "monitor_path.id=filtered.path_id JOIN monitor_query ON monitor_query.id=filtered.query_id JOIN "
     "monitor_host ON monitor_host.id=filtered.host_id ORDER BY filtered.user_name_id, filtered.tld_id, %s, "
     "monitor_host.value, monitor_path.value, monitor_query.value"},
};

} // namespace

groupedUrlsDataProvider::groupedUrlsDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                                 std::string filter)
    : ProviderBase(reporter, grouped_queries, limit, std::move(filter)), limit_(limit)
{
}

common::Result<std::map<groupedUrlsDataProvider::Key, DomainUrlInfos>>
groupedUrlsDataProvider::loadUrls(const std::vector<std::int64_t>& userIds, const std::string& ordering) const
{
    std::map<Key, DomainUrlInfos> out;
    // Without users the IN list would be empty, so no query is run and the map comes back empty.
    if (userIds.empty())
        return out;
    // Ids only: numbers the store gave.
    std::string ids;
    // Users 3 and 7 give "3, 7", which fills the placeholder of the IN list.
    for (const auto id : userIds)
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    struct Row {
        Key key;
        DomainUrlInfo url;
    };
    auto rows =
        loadRecords<Row>(*this, "usersDomainsUrls", {start, end, ids, ordering},
                         {"Cannot load the urls of users '%s'", "Error during loading the urls of users '%s'",
                          "Error after loading the urls of users '%s'"},
                         [](Rows& rows, Row& row) {
                             // Keys at columns 0 and 1, texts at 2 to 4, sums from 5; the first
                             // failure ends the chain and is returned.
                             common::Error error;
                             (error = readInto(rows.Int(0), row.key.first)) ||
                                 (error = readInto(rows.Int(1), row.key.second)) ||
                                 (error = readInto(rows.Text(2), row.url.Host)) ||
                                 (error = readInto(rows.Text(3), row.url.Path)) ||
                                 (error = readInto(rows.Text(4), row.url.Query)) ||
                                 (error = readSums(rows, 5, row.url));
                             return error;
                         });
    if (rows.error)
        return {{}, rows.error};
    // The first rows of a pair are the ones to keep: with a limit of 2 and five URLs, the last
    // three are dropped. The entry is made before the test, so with a limit of 0 the pair is still
    // present, with an empty list.
    for (auto& row : rows.value) {
        auto& list = out[row.key];
        if (static_cast<std::int64_t>(list.size()) < limit_)
            list.push_back(std::move(row.url));
    }
    return out;
}

} // namespace reporting
