/*
 * Reads traffic by category in three ways: a list of categories, the users, addresses, days and
 * hours of one category, and the same four breakdowns for many categories at once. The SQL
 * templates are filled by position, so a changed template needs its argument list and row reader
 * changed with it. The loader constants serve both the single and the grouped provider. Id 0 means
 * events without a category and takes its own queries or scope. The grouped provider may first
 * copy the events into a temporary table, which its loads then read and its destructor drops.
 */
#include "providers/categories.h"

#include "providers/host_categories.h"
#include "providers/item_loader.h"

namespace reporting {

namespace {

// The id is qualified because the joined host and category tables may bring an id column of their
// own. The order hits, offensive, unproductive, size is the one readSums is used with below.
#define HV_SUMS                                                                                              \
    "COUNT(monitor_event.id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, "      \
    "SUM(size_approx) AS size"
#define HV_PERIOD "date >= '%s' AND date <= '%s'"
// The order policies, users, ips, hosts, tlds is matched by position in read_period; swapping two
// counts here without swapping them there would fill the wrong fields without any error.
#define HV_COUNTS                                                                                            \
    "COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT "          \
    "user_ip_id) AS ips, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT tld_id) AS tlds"
// The few hosts of one category lead, so SQLite reads only their events (by
// host within each day) rather than every event of the period.
#define HV_OF_CATEGORY                                                                                       \
    "FROM " HV_HOSTS_OF_CATEGORY " CROSS JOIN monitor_event ON hostToCategory.host = monitor_event.host_id "
// Events are grouped by id in the inner query, and the name table is joined to the finished
// groups, so a name is looked up once for a group and not once for an event. The id after the
// requested ordering breaks ties, which keeps the rows that LIMIT lets through the same from run
// to run.
#define HV_CLIENTS(column, table, alias, inner, condition)                                                   \
    "SELECT " table ".value AS " alias ", filtered.* FROM (SELECT " column ", " HV_SUMS                      \
    ", COUNT(DISTINCT policy_id) AS policies " inner "WHERE " HV_PERIOD condition                            \
    " {{EVENT_FILTER}} GROUP BY " column ") AS filtered JOIN " table " ON " column " = " table               \
    ".id ORDER BY %s, " column " LIMIT {{LMT}}"
// The same rows for many categories at once, keyed by category.
#define HV_GROUPED_CLIENTS(column, table, alias)                                                             \
    GroupedLevel                                                                                             \
    {                                                                                                        \
        true,                                                                                                \
            table ".value AS " alias ", filtered." column ", filtered.hits, filtered.offensive, "            \
                  "filtered.unproductive, filtered.size, filtered.policies",                                 \
            column, column ", " HV_SUMS ", COUNT(DISTINCT policy_id) AS policies",                           \
            "JOIN " table " ON filtered." column " = " table ".id", "filtered." column                       \
    }

// The LEFT JOIN keeps hosts whose category has no row in monitor_categories. Grouping by
// monitor_categories.id gathers them in one group with a NULL id and value, which loadCategoryList
// reads through NullableId and Name. An inner join would lose their traffic from the list.
const QueryMap list_queries = {
    {"categoryList",
     "SELECT monitor_categories.id AS category_id, monitor_categories.value AS category, " HV_SUMS
     ", COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT "
     "user_ip_id) AS ips, COUNT(DISTINCT tld_id) AS tlds, COUNT(DISTINCT host_id) AS hosts "
     "FROM monitor_event JOIN " HV_ALL_HOST_CATEGORIES " ON hostToCategory.host = monitor_event.host_id "
     "LEFT JOIN monitor_categories ON hostToCategory.category = monitor_categories.id WHERE " HV_PERIOD
     " {{EVENT_FILTER}} GROUP BY monitor_categories.id ORDER BY %s"},
};

// Each query has a twin with "Null" added to its key, which load_item picks for id 0. The plain
// ones take the category ids first, because the host subselect stands before the WHERE clause,
// then start, end and ordering. The twins take start, end, the flag value and ordering.
const QueryMap item_queries = {
    {"categoryUsers", HV_CLIENTS("user_name_id", "monitor_username", "user_name", HV_OF_CATEGORY, "")},
    {"categoryUsersNull", HV_CLIENTS("user_name_id", "monitor_username", "user_name", "FROM monitor_event ",
                                     " AND categoryflags = %d")},
    {"categoryIps", HV_CLIENTS("user_ip_id", "monitor_userip", "user_ip", HV_OF_CATEGORY, "")},
    {"categoryIpsNull",
     HV_CLIENTS("user_ip_id", "monitor_userip", "user_ip", "FROM monitor_event ", " AND categoryflags = %d")},
    {"categoryDays", "SELECT date, " HV_SUMS ", " HV_COUNTS " " HV_OF_CATEGORY "WHERE " HV_PERIOD
                     " {{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"categoryDaysNull", "SELECT date, " HV_SUMS ", " HV_COUNTS " FROM monitor_event WHERE " HV_PERIOD
                         " AND categoryflags = %d {{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"categoryHours", "SELECT hour, " HV_SUMS ", " HV_COUNTS " " HV_OF_CATEGORY "WHERE " HV_PERIOD
                      " {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
    {"categoryHoursNull", "SELECT hour, " HV_SUMS ", " HV_COUNTS " FROM monitor_event WHERE " HV_PERIOD
                          " AND categoryflags = %d {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
};

// The four sums from column 1, then policies, users, ips, hosts, tlds.
template <typename Record>
common::Error read_period(Rows& rows, Record& record)
{
    // Each step runs only if the one before it gave no error, so the first failure is the one
    // returned. Column 0, the date or hour, is left to readDayRow or readHourRow. The counts start
    // at 5 because the four sums fill columns 1 to 4.
    common::Error error;
    (error = readSums(rows, 1, record)) ||
        (error = readCounts<CategoryDailyInfo>(rows, 5, record,
                                               {&CategoryDailyInfo::Policies, &CategoryDailyInfo::Users,
                                                &CategoryDailyInfo::Ips, &CategoryDailyInfo::Hosts,
                                                &CategoryDailyInfo::Domains}));
    return error;
}

// The first string names the query for one category; the grouped level after it builds the query
// for many. Both end up in readClient, so a column added to one form has to be added to the other.
const ItemLoader<DomainClientInfo> users_loader{
    "categoryUsers",
    HV_GROUPED_CLIENTS("user_name_id", "monitor_username", "user_name"),
    {"Cannot load category users '%s'", "Error during reading category users '%s'",
     "Error after reading category users '%s'"},
    BadRow::EndsLoad,
    readClient};
// A row that cannot be read is skipped here, while in the other three loaders it ends the load.
const ItemLoader<DomainClientInfo> ips_loader{"categoryIps",
                                              HV_GROUPED_CLIENTS("user_ip_id", "monitor_userip", "user_ip"),
                                              {"Cannot load category ips '%s'",
                                               "Error during loading category ips '%s'",
                                               "Error after loading category ips '%s'"},
                                              BadRow::Skipped,
                                              readClient};
// The level selects the date, the sums and the counts in the same order as "categoryDays", so
// read_period fits the rows of both forms.
const ItemLoader<CategoryDailyInfo> days_loader{
    "categoryDays",
    {false, "date, " HV_SUMS ", " HV_COUNTS, "date"},
    {"Cannot load category days '%s'", "Error during reading category days '%s'",
     "Error after loading category daily '%s'"},
    BadRow::EndsLoad,
    readDayRow<CategoryDailyInfo, read_period<CategoryDailyInfo>>};
const ItemLoader<CategoryHourlyInfo> hours_loader{
    "categoryHours",
    {false, "hour, " HV_SUMS ", " HV_COUNTS, "hour"},
    {"Cannot load category hours '%s'", "Error during loading category hours '%s'",
     "Error after loading category hours '%s'"},
    BadRow::EndsLoad,
    readHourRow<CategoryHourlyInfo, read_period<CategoryHourlyInfo>>};

#undef HV_GROUPED_CLIENTS
#undef HV_SUMS
#undef HV_PERIOD
#undef HV_COUNTS
#undef HV_OF_CATEGORY
#undef HV_CLIENTS

} // namespace

categoriesDataProvider::categoriesDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                               std::string filter)
    : ProviderBase(reporter, list_queries, limit, std::move(filter))
{
}

common::Result<CategoryInfos> categoriesDataProvider::loadCategoryList(const hitsAndSizeByDate& total,
                                                                       const std::string& ordering) const
{
    // Rates in the list are shares of the whole period as the caller gives it, not of the sum of
    // the listed rows.
    const hitsAndSize whole{total.Hits(), total.Size()};
    // Column 0 is the id, 1 the name, 2 to 5 the sums and 6 to 10 the counts. This query selects
    // tlds before hosts, the reverse of HV_COUNTS, and the field list below follows that.
    return loadRecords<CategoryInfo>(
        *this, "categoryList", {start, end, ordering},
        {"Error loading category list '%s'", "Error during loading category list '%s'",
         "Error after loading category list '%s'"},
        [&](Rows& rows, CategoryInfo& record) {
            common::Error error;
            (error = readInto(rows.NullableId(0), record.Id)) ||
                (error = readInto(rows.Name(1), record.Value)) || (error = readSums(rows, 2, record)) ||
                (error = readCounts<CategoryInfo>(rows, 6, record,
                                                  {&CategoryInfo::Policies, &CategoryInfo::Users,
                                                   &CategoryInfo::Ips, &CategoryInfo::Tlds,
                                                   &CategoryInfo::Hosts}));
            rateAgainst(record, whole);
            return error;
        });
}

categoryDataProvider::categoryDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                           std::int64_t category, std::string name, hitsAndSize sums,
                                           std::string filter)
    : ItemProviderBase(reporter, item_queries, limit, category, std::move(name), sums, std::move(filter))
{
}

categoryGroupsDataProvider::categoryGroupsDataProvider(const BaseReporter& reporter, std::int64_t drillDown,
                                                       const std::vector<std::int64_t>& ids,
                                                       std::string eventFilter)
    : GroupsProviderBase(reporter, drillDown, std::move(eventFilter))
{
    // Id 0 is taken out because it cannot be matched through the category columns of a host. Ids
    // {0, 5, 9} leave {5, 9} here and set none, which gives two scopes: one for the listed
    // categories and one for the events without any.
    std::vector<std::int64_t> categories;
    bool none = false;
    for (const auto id : ids) {
        if (id == 0)
            none = true;
        else
            categories.push_back(id);
    }
    if (!categories.empty()) {
        // hostToCategory as for one category, with every listed id in each slot.
        std::string hosts;
        // A host can hold a category in any of eight columns, so one SELECT is built for each.
        // UNION drops equal rows: a host with category 5 in two columns gives one (host, 5) row
        // and its events count once. A host with 5 and 9 gives two rows, and its events count
        // under both.
        for (int slot = 1; slot <= 8; ++slot) {
            const std::string column = "category" + std::to_string(slot);
            hosts += std::string(slot > 1 ? " UNION " : "") + "SELECT id AS host, " + column +
                     " AS category FROM monitor_host WHERE 1 = 1" + idsIn(column, categories);
        }
        // In SQLite, CROSS JOIN also fixes the join order, so the listed hosts are the outer loop
        // and only their events are visited.
        const std::string joined = "FROM (" + hosts +
                                   ") AS hostToCategory CROSS JOIN monitor_event ON hostToCategory.host = "
                                   "monitor_event.host_id ";
        // Each level would walk the period's events through the date index
        // and join the hosts again; on SQLite the joined rows are copied
        // once into a temporary table that the levels then scan. Only the
        // plain period is copied: a filter may name any event column.
        if (filter.empty() && base.db && base.db->Kind() == sqldb::Driver::Sqlite) {
            // This provider has no queries and runs nothing; it is built for its start and end,
            // the bounds of the copy.
            const ProviderBase period(base, {}, limit, filter);
            // The copy must hold every column that the grouped loaders select, count or group by.
            // A loader that needs another event column would work on the joined scope but fail on
            // the copy until the column is added here.
            const std::string copy =
                "CREATE TEMP TABLE hv_category_events AS SELECT hostToCategory.category AS category, "
                "monitor_event.id AS id, date, hour, user_name_id, user_ip_id, policy_id, host_id, tld_id, "
                "offensive, unproductive, size_approx " +
                joined + "WHERE date >= '" + period.start + "' AND date <= '" + period.end + "'";
            // Exec gives an error on failure, so the copy is made only if the drop went through.
            // The drop clears a table of the same name left on this connection, which would make
            // CREATE fail. If either statement fails, copied stays false and the loads use the
            // joined query instead. The name is fixed, so only one provider with a copy may be in
            // use on a connection at a time.
            if (!base.db->Exec("DROP TABLE IF EXISTS temp.hv_category_events") && !base.db->Exec(copy))
                copied = true;
        }
        // The copy is aliased as monitor_event so that the same sums, which name monitor_event.id,
        // work on it unchanged. Its category column takes the place of hostToCategory.category as
        // the key.
        if (copied)
            scopes.push_back(
                {"FROM temp.hv_category_events AS monitor_event ", {"monitor_event.category"}, ""});
        else
            scopes.push_back({joined, {"hostToCategory.category"}, ""});
    }
    // The events that carried no category, as the "Null" queries read them.
    if (none)
        scopes.push_back({"FROM monitor_event ", {"categoryflags"}, " AND categoryflags = 0"});
}

categoryGroupsDataProvider::~categoryGroupsDataProvider()
{
    // A temporary table would otherwise stay until the connection closes. The reporter has to
    // outlive this object, and a failed drop cannot be reported from a destructor. Copying the
    // provider is deleted because the first of two copies to go would drop the table the other
    // still reads.
    if (copied)
        (void)base.db->Exec("DROP TABLE IF EXISTS temp.hv_category_events");
}

common::Result<Grouped<DomainClientInfo>>
categoryGroupsDataProvider::loadUsers(const std::string& ordering) const
{
    // The scopes are built once in the constructor and only read here, so the four loads can be
    // called in any order and more than once.
    return load(scopes, users_loader, ordering);
}

common::Result<Grouped<DomainClientInfo>>
categoryGroupsDataProvider::loadIps(const std::string& ordering) const
{
    return load(scopes, ips_loader, ordering);
}

common::Result<Grouped<CategoryDailyInfo>>
categoryGroupsDataProvider::loadDays(const std::string& ordering) const
{
    return load(scopes, days_loader, ordering);
}

common::Result<Grouped<CategoryHourlyInfo>>
categoryGroupsDataProvider::loadHours(const std::string& ordering) const
{
    return load(scopes, hours_loader, ordering);
}

// Id 0 takes each loader's "Null" twin.
template <typename Record>
static common::Result<std::vector<Record>>
load_item(const categoryDataProvider& p, const ItemLoader<Record>& loader, const std::string& ordering)
{
    // The id decides both the query and the argument list, and the two must agree because the
    // arguments are matched by position.
    const std::int64_t id = p.id;
    if (id == 0) {
        // For users_loader this gives "categoryUsersNull". The string is a named local because
        // loadItem gets only a pointer to its text. The id, 0 here, fills the placeholder of
        // "categoryflags = %d", the same condition the grouped provider writes out in its scope.
        const std::string query = std::string(loader.query) + "Null";
        return loadItem(p, loader, {p.start, p.end, id, ordering}, p.total, query.c_str());
    }
    // The id is passed eight times, once for each category column of a host, ahead of the dates
    // and the ordering.
    return loadItem(p, loader, {id, id, id, id, id, id, id, id, p.start, p.end, ordering}, p.total);
}

common::Result<DomainClientInfos> categoryDataProvider::loadUsers(const std::string& ordering) const
{
    return load_item(*this, users_loader, ordering);
}

common::Result<DomainClientInfos> categoryDataProvider::loadIps(const std::string& ordering) const
{
    return load_item(*this, ips_loader, ordering);
}

common::Result<CategoryDailyInfos> categoryDataProvider::loadDays(const std::string& ordering) const
{
    return load_item(*this, days_loader, ordering);
}

common::Result<CategoryHourlyInfos> categoryDataProvider::loadHours(const std::string& ordering) const
{
    return load_item(*this, hours_loader, ordering);
}

} // namespace reporting
