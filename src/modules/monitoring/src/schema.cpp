/*
 * Builds the SQL text that creates the monitoring tables and later deletes old rows; the
 * statements are only returned, not run here. The driver picks column types and table options
 * through small helpers, so each table is written once for both databases. The lists are meant to
 * be executed in order, since an index statement follows the table it needs. Event rows hold ids
 * of rows in value tables, and the purge deletes events before the values they point to.
 */
#include "monitoring/schema.h"

namespace monitoring {

namespace {

// MySQL keeps texts as bytes (VARBINARY), so a value is stored and compared
// exactly as the writer cut it, as SQLite does.
std::string text_type(sqldb::Driver driver, std::size_t limit)
{
    // SQLite does not enforce a length, so limit matters only for MySQL: 64 gives VARBINARY(64),
    // while 0 means no limit was set and gives VARBINARY(3072).
    if (driver == sqldb::Driver::Sqlite)
        return "TEXT";
    return "VARBINARY(" + std::to_string(limit == 0 ? 3072 : limit) + ")";
}

// SQLite assigns the id itself only when the type is spelled exactly INTEGER PRIMARY KEY, which
// makes the column an alias of the rowid; MySQL needs AUTO_INCREMENT for that.
std::string key(sqldb::Driver driver)
{
    return driver == sqldb::Driver::Sqlite ? "id INTEGER PRIMARY KEY"
                                           : "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY";
}

std::string table_tail(sqldb::Driver driver)
{
    return driver == sqldb::Driver::Sqlite ? ")" : ") ENGINE=InnoDB";
}

// SQLite keeps index names unique across the whole database, not per table, so callers put the
// table name in front.
std::string index(sqldb::Driver driver, const std::string& name, const std::string& table,
                  const std::string& columns, bool unique = false)
{
    // MySQL has no IF NOT EXISTS for indexes before 10.x; MariaDB has it.
    (void)driver;
    return std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + name + " ON " +
           table + " (" + columns + ")";
}

} // namespace

// The unique index covers name and digest together, so one name may return with other content
// while the same pair is refused a second time. The plain stamp index serves the purge, which
// deletes by stamp.
std::vector<std::string> FileRecordStatements(sqldb::Driver driver)
{
    const bool lite = driver == sqldb::Driver::Sqlite;
    return {"CREATE TABLE IF NOT EXISTS monitor_file (" + key(driver) + ", name " + text_type(driver, 255) +
                " NOT NULL, digest " + (lite ? std::string("TEXT") : std::string("VARBINARY(64)")) +
                " NOT NULL, events " + (lite ? "INTEGER" : "BIGINT") + " NOT NULL, stamp DATETIME NOT NULL" +
                table_tail(driver),
            index(driver, "monitor_file_name", "monitor_file", "name, digest", true),
            index(driver, "monitor_file_stamp", "monitor_file", "stamp")};
}

std::vector<std::string> SchemaStatements(sqldb::Driver driver)
{
    const bool lite = driver == sqldb::Driver::Sqlite;
    const std::string big = lite ? "INTEGER" : "BIGINT";
    // SQLite has no unsigned type: its INTEGER is signed with 64 bits, so a flag word using the
    // top bit fits as a positive number only in MySQL.
    const std::string ubig = lite ? "INTEGER" : "BIGINT UNSIGNED";
    const std::string ref = lite ? "INTEGER" : "BIGINT";
    std::vector<std::string> out;
    for (const auto& table : value_tables) {
        const std::string name(table.Name);
        out.push_back("CREATE TABLE IF NOT EXISTS " + name + " (" + key(driver) + ", value " +
                      text_type(driver, table.Limit) + " NOT NULL, stamp DATETIME NOT NULL" +
                      table_tail(driver));
        out.push_back(index(driver, name + "_value", name, "value", true));
    }
    // The category columns may be NULL and flags defaults to 0, so a host can be inserted with
    // just its value and stamp.
    out.push_back("CREATE TABLE IF NOT EXISTS monitor_host (" + key(driver) + ", value " +
                  text_type(driver, host_limit) + " NOT NULL, stamp DATETIME NOT NULL, flags " + ubig +
                  " NOT NULL DEFAULT 0, category1 " + ref + ", category2 " + ref + ", category3 " + ref +
                  ", category4 " + ref + ", category5 " + ref + ", category6 " + ref + ", category7 " + ref +
                  ", category8 " + ref + table_tail(driver));
    out.push_back(index(driver, "monitor_host_value", "monitor_host", "value", true));
    // Must run to the number of category columns declared above; it yields monitor_host_category1
    // to monitor_host_category8.
    for (int i = 1; i <= 8; ++i)
        out.push_back(index(driver, "monitor_host_category" + std::to_string(i), "monitor_host",
                            "category" + std::to_string(i)));

    std::string event = "CREATE TABLE IF NOT EXISTS monitor_event (" + key(driver) + ", iid " + big +
                        " NOT NULL, timestamp DATETIME NOT NULL, date DATE NOT NULL, time " +
                        (lite ? std::string("TEXT") : std::string("VARCHAR(8)")) + " NOT NULL, hour " +
                        (lite ? "INTEGER" : "TINYINT") + " NOT NULL";
    // These ids carry no FOREIGN KEY clause, so the database itself does not stop a value row from
    // being deleted while events still use it.
    for (const char* column : {"server_id", "message_id", "user_ip_id", "user_name_id", "member_id",
                               "user_eui_id", "user_agent_id"})
        event += std::string(", ") + column + " " + ref + " NOT NULL";
    event += ", size " + big + " NOT NULL, size_approx " + big + " NOT NULL, trusted " + big + " NOT NULL";
    for (const char* column : {"policy_id", "content_type_id", "level_id", "verdict_id"})
        event += std::string(", ") + column + " " + ref + " NOT NULL";
    event += std::string(", offensive ") + (lite ? "BOOLEAN" : "TINYINT") + " NOT NULL, unproductive " +
             (lite ? "BOOLEAN" : "TINYINT") + " NOT NULL";
    for (const char* column : {"method_id", "module_id", "param1_id", "param2_id", "scheme_id", "host_id",
                               "tld_id", "path_id", "query_id", "ref_scheme_id", "ref_host_id"})
        event += std::string(", ") + column + " " + ref + " NOT NULL";
    event += ", categoryflags " + ubig + " NOT NULL, scanflags " + big + " NOT NULL" + table_tail(driver);
    out.push_back(event);
    // The report queries select by day and then group or count by these.
    for (const char* column : {"tld_id", "user_name_id", "user_ip_id", "policy_id", "host_id", "hour"})
        out.push_back(index(driver, std::string("monitor_event_date_") + column, "monitor_event",
                            std::string("date, ") + column));

    out.push_back("CREATE TABLE IF NOT EXISTS monitor_resultcode (" + key(driver) + ", value " +
                  text_type(driver, 64) + " NOT NULL" + table_tail(driver));
    out.push_back(index(driver, "monitor_resultcode_value", "monitor_resultcode", "value", true));
    // Here timestamp is an integer, not a DATETIME as in monitor_event, so the purge compares it
    // with a number.
    out.push_back("CREATE TABLE IF NOT EXISTS squid_monitor_event (" + key(driver) + ", timestamp " + big +
                  " NOT NULL, user_name_id " + ref + " NOT NULL, tld_id " + ref + " NOT NULL, size " + big +
                  " NOT NULL, duration " + big + " NOT NULL, resultcode1_id " + ref +
                  " NOT NULL, resultcode2 " + big + " NOT NULL" + table_tail(driver));
    out.push_back(index(driver, "squid_monitor_event_timestamp", "squid_monitor_event", "timestamp"));
    // The top-domain report takes all rows of its top hosts again, per host
    // and user: without this index it reads the whole table once per host.
    out.push_back(index(driver, "squid_monitor_event_host", "squid_monitor_event", "tld_id"));
    for (auto& sql : FileRecordStatements(driver))
        out.push_back(std::move(sql));
    return out;
}

// Events go first: if the run stops midway, what remains is unused values rather than events whose
// ids lead nowhere.
std::vector<std::string> PurgeStatements(sqldb::Driver driver, sqldb::Time keep_from)
{
    (void)driver;
    const std::string stamp = "'" + sqldb::FormatTime(keep_from) + "'";
    // The first ten characters are the date part. Compared with a strict less-than, the whole day
    // of keep_from stays, even when keep_from lies in its middle.
    const std::string day = "'" + sqldb::FormatTime(keep_from).substr(0, 10) + "'";
    // count() gives ticks in the unit of sqldb::Time, which has to be the unit of the timestamp
    // column.
    const auto seconds = std::to_string(keep_from.time_since_epoch().count());
    std::vector<std::string> out;
    out.push_back("DELETE FROM monitor_event WHERE date < " + day);
    out.push_back("DELETE FROM squid_monitor_event WHERE timestamp < " + seconds);
    // A value's stamp is the latest day an event carried it, so a stamp
    // before the first kept day means no kept event points to it. Category
    // names carry the fixed mark of a missing day and stay.
    for (const auto& table : value_tables)
        if (table.Name != "monitor_categories")
            out.push_back("DELETE FROM " + std::string(table.Name) + " WHERE stamp < " + stamp);
    out.push_back("DELETE FROM monitor_host WHERE stamp < " + stamp);
    // The record of which event files are stored goes with their events.
    out.push_back("DELETE FROM monitor_file WHERE stamp < " + stamp);
    return out;
}

} // namespace monitoring
