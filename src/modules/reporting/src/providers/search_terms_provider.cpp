/*
 * Runs one query per group of search engines over the events of the period and merges the results
 * by user. The constructor hands the query table to the base class; the loader then walks its
 * steps and passes each stored query string through the caller's parser. If either query fails,
 * the load ends with an empty map and the error, so the terms of one group are not returned alone.
 */
#include "providers/search_terms_provider.h"

#include <set>

namespace reporting {

namespace {

// Percent signs of the LIKE patterns are doubled for the printf-style fill.
#define HV_SEARCH_QUERY(ENGINES, PARAMETER)                                                                  \
    "SELECT user_name_id, value FROM (SELECT DISTINCT query_id, user_name_id FROM monitor_event JOIN "       \
    "(SELECT "                                                                                               \
    "id FROM monitor_tld WHERE " ENGINES ") AS engine ON engine.id=monitor_event.tld_id WHERE date >= '%s' " \
    "and date <= '%s' {{EVENT_FILTER}}) AS query_ids JOIN monitor_query ON "                                 \
    "query_ids.query_id=monitor_query.id WHERE monitor_query.value LIKE '%%" PARAMETER "=%%'"

// The inner DISTINCT makes a query string that one user sent in many events come back once. The
// LIKE on the parameter only narrows the rows: '%q=%' also lets "faq=1" through, so the term still
// has to be parsed out.
const QueryMap search_queries = {
    {"searchQueries", HV_SEARCH_QUERY("value LIKE 'google.%%' OR value LIKE 'bing.%%' OR value LIKE "
                                      "'duckduckgo.%%'",
                                      "q")},
    {"yahooQueries", HV_SEARCH_QUERY("value LIKE 'yahoo.%%'", "p")},
};

#undef HV_SEARCH_QUERY

} // namespace

searchTermsDataProvider::searchTermsDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                                 std::string filter)
    : ProviderBase(reporter, search_queries, limit, std::move(filter))
{
}

common::Result<std::map<std::int64_t, std::vector<std::string>>>
searchTermsDataProvider::loadSearchQueries(const ParseFunction& parseQuery) const
{
    struct Step {
        const char* query;
        const char* key;
        LoadMessages messages;
    };
    // Each key must be the parameter its query was built with, as the parser is told to look for
    // that one.
    const Step steps[] = {
        {"searchQueries",
         "q",
         {"Error loading search queries '%s'", "Error during loading queries terms '%s'",
          "Error after loading search queries '%s'"}},
        {"yahooQueries",
         "p",
         {"Error loading yahoo queries '%s'", "Error during loading yahoo terms '%s'",
          "Error after loading yahoo queries '%s'"}},
    };
    // Shared by both steps, so a term one user typed into engines of both groups is kept once; the
    // set also sorts the terms.
    std::map<std::int64_t, std::set<std::string>> terms;
    for (const auto& step : steps) {
        struct Row {
            std::int64_t user = 0;
            std::string query;
        };
        auto rows = loadRecords<Row>(*this, step.query, {start, end}, step.messages,
                                     [](Rows& in, Row& row) -> common::Error {
                                         if (auto error = readInto(in.Int(0), row.user))
                                             return error;
                                         return readInto(in.Text(1), row.query);
                                     });
        if (rows.error)
            return {{}, rows.error};
        for (const auto& row : rows.value)
            terms[row.user].insert(parseQuery(row.query, step.key));
    }
    std::map<std::int64_t, std::vector<std::string>> out;
    for (auto& [user, set] : terms)
        out[user].assign(set.begin(), set.end());
    return out;
}

} // namespace reporting
