// Feeds arbitrary report-job parameters to the limiting filter over a small
// store whose names hold quotes and SQL. Whatever the names, the filter may
// only hold ids (or the clause that empties a report), and every report
// query must still run with it.
#include "common/json.h"
#include "engine/limiting_filter.h"
#include "monitoring/schema.h"
#include "providers/categories.h"
#include "providers/total.h"
#include "sqldb/sqldb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

namespace {

// Builds an in-memory SQLite store, which lives as long as its connection. A failed statement
// aborts at once, because runs over a half-filled store would prove nothing.
std::shared_ptr<sqldb::Connection> make_store()
{
    auto opened = sqldb::Open("sqlite3", ":memory:");
    if (opened.error)
        std::abort();
    std::shared_ptr<sqldb::Connection> db = std::move(opened.value);
    for (const auto& sql : monitoring::SchemaStatements(sqldb::Driver::Sqlite))
        if (db->Exec(sql))
            std::abort();
    // A doubled quote stands for one quote in SQL, so the stored names are o'brien and x') OR 1=1
    // --. Others look like format or template placeholders, to show up code that pastes names into
    // a query.
    const char* const rows[] = {
        "INSERT INTO monitor_username (id, value, stamp) VALUES (1, 'alice', '2024-03-01'), (2, 'o''brien', "
        "'2024-03-01'), (3, 'x'') OR 1=1 --', '2024-03-01')",
        "INSERT INTO monitor_tld (id, value, stamp) VALUES (1, 'alpha.com', '2024-03-01'), (2, '%s%d', "
        "'2024-03-01')",
        "INSERT INTO monitor_policy (id, value, stamp) VALUES (1, 'default', '2024-03-01'), (2, '{{LMT}}', "
        "'2024-03-01')",
        "INSERT INTO monitor_userip (id, value, stamp) VALUES (1, '10.0.0.1', '2024-03-01'), (2, '::1', "
        "'2024-03-01')",
        "INSERT INTO monitor_categories (id, value, stamp) VALUES (1, 'news', '2024-03-01')",
        "INSERT INTO monitor_host (id, value, stamp, category1) VALUES (1, 'www.alpha.com', '2024-03-01', "
        "1), "
        "(2, 'x.example', '2024-03-01', NULL)",
    };
    for (const char* sql : rows)
        if (db->Exec(sql))
            std::abort();
    // Makes six events, each of the three users with both values of other. That number serves as
    // the id of IP, policy, host, tld and referer host alike, so each lookup row above except the
    // single category is used by an event.
    for (int user = 1; user <= 3; ++user)
        for (int other = 1; other <= 2; ++other) {
            const auto n = std::to_string(other);
            // Host 1 has a category and its events get categoryflags 2; host 2 has NULL there and
            // its events get 0, so the category queries meet both kinds.
            if (db->Exec(
                    "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, "
                    "user_ip_id, user_name_id, member_id, user_eui_id, user_agent_id, size, size_approx, "
                    "trusted, policy_id, content_type_id, level_id, verdict_id, offensive, unproductive, "
                    "method_id, module_id, param1_id, param2_id, scheme_id, host_id, tld_id, path_id, "
                    "query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags) VALUES (1, "
                    "'2024-03-01 10:00:00', '2024-03-01', '10:00:00', 10, 1, 1, " +
                    n + ", " + std::to_string(user) + ", 1, 1, 1, 10, 10, 0, " + n +
                    ", 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, " + n + ", " + n + ", 1, 1, 1, " + n + ", " +
                    (other == 1 ? "2" : "0") + ", 0)"))
                std::abort();
        }
    return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built on the first call and shared by the later ones, so nothing below may write to it, or a
    // result would depend on earlier inputs.
    static const auto db = make_store();
    // Accepts any number of clauses, also none: " and user_name_id in (1, 3)" passes, a quoted
    // name does not. In SQL NULL = NULL is not true, so that clause lets no row through.
    static const std::regex only_ids(
        "( and (tld_id|user_name_id|policy_id|user_ip_id) in \\([0-9]+(, [0-9]+)*\\)| and NULL = NULL)*");
    common::ConfigureLogging(nullptr, {"reporting"}, common::LogLevel::Critical);

    // The last argument turns exceptions off: broken JSON yields a discarded value, which is no
    // object and leaves through the check below.
    const auto document = common::Json::parse(reinterpret_cast<const char*>(data),
                                              reinterpret_cast<const char*>(data) + size, nullptr, false);
    if (!document.is_object())
        return 0;
    reporting::Params params;
    for (const auto& [key, value] : document.items())
        params[key] = value;
    reporting::BaseReporter base;
    base.db = db;
    // Start and end are the one day that the events carry, so the queries have rows to work on.
    base.startDate = reporting::Date{reporting::ParseDate("2024-03-01").value};
    base.endDate = reporting::Date{reporting::ParseDate("2024-03-01").value};
    auto filter = reporting::createLimitingFilter(base, params);
    if (filter.error)
        return 0; // a list that is not an array of texts
    // regex_match must cover the whole text, so a single stray character around the ids aborts,
    // which the fuzzer reports as a crash.
    if (!std::regex_match(filter.value, only_ids))
        std::abort();
    const auto totals = reporting::TotalDataProvider(base).loadHitsAndSize();
    // The totals are loaded without the filter; here it goes into the category queries, and an SQL
    // error they return counts as a failure. The totals are checked first, so the list is not
    // loaded from a failed result.
    const reporting::categoriesDataProvider categories(base, 50, filter.value);
    if (totals.error || categories.loadCategoryList(totals.value, "hits desc").error)
        std::abort();
    return 0;
}
