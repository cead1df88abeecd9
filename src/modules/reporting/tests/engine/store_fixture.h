#pragma once

// A small persistent store of hand-made events in a private SQLite file, for
// the engine's tests: each event names its day, hour, user, address, host,
// domain, policy, size and marks, and the value rows are made as needed.

#include "hv_test/temp_dir.h"
#include "monitoring/schema.h"
#include "reporting/engine.h"
#include "sqldb/sqldb.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace reporting_test {

struct Event {
    std::string date;
    int hour = 10;
    std::string user = "alice";
    std::string ip = "10.0.0.1";
    std::string host = "www.alpha.com";
    std::string tld = "alpha.com";
    std::string policy = "default";
    std::int64_t size = 100;
    int offensive = 0;
    int unproductive = 0;
    // The host's category slots from the first; an event of a host with a
    // category carries a category mask.
    std::vector<std::string> categories{};
};

class Store {
public:
    // The file `name` inside the store's private folder.
    explicit Store(const std::string& name = "monitor.sqlite") : path_(dir_.file(name))
    {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        auto opened = sqldb::Open("sqlite3", path_);
        if (opened.error)
            throw std::runtime_error(opened.error.message());
        db_ = std::move(opened.value);
        for (const auto& sql : monitoring::SchemaStatements(sqldb::Driver::Sqlite))
            exec(sql);
    }

    void exec(const std::string& sql)
    {
        if (auto error = db_->Exec(sql))
            throw std::runtime_error(error.message() + ": " + sql);
    }

    std::int64_t value(const std::string& table, const std::string& text)
    {
        auto& ids = values_[table];
        if (auto found = ids.find(text); found != ids.end())
            return found->second;
        const auto id = static_cast<std::int64_t>(ids.size()) + 1;
        exec("INSERT INTO " + table + " (id, value, stamp) VALUES (" + std::to_string(id) + ", '" + text +
             "', '2024-01-01 00:00:00')");
        ids[text] = id;
        return id;
    }

    void add(const Event& e)
    {
        const auto host = value("monitor_host", e.host);
        // Every event asks for "/" with an empty query.
        value("monitor_path", "/");
        value("monitor_query", "");
        for (std::size_t slot = 0; slot < e.categories.size(); ++slot)
            exec("UPDATE monitor_host SET category" + std::to_string(slot + 1) + " = " +
                 std::to_string(value("monitor_categories", e.categories[slot])) +
                 " WHERE id = " + std::to_string(host));
        exec(
            "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, user_ip_id, "
            "user_name_id, member_id, user_eui_id, user_agent_id, size, size_approx, trusted, policy_id, "
            "content_type_id, level_id, verdict_id, offensive, unproductive, method_id, module_id, "
            "param1_id, "
            "param2_id, scheme_id, host_id, tld_id, path_id, query_id, ref_scheme_id, ref_host_id, "
            "categoryflags, scanflags) VALUES (1, '" +
            e.date + " 10:00:00', '" + e.date + "', '10:00:00', " + std::to_string(e.hour) + ", 1, 1, " +
            std::to_string(value("monitor_userip", e.ip)) + ", " +
            std::to_string(value("monitor_username", e.user)) + ", 1, 1, 1, " + std::to_string(e.size) +
            ", " + std::to_string(e.size) + ", 0, " + std::to_string(value("monitor_policy", e.policy)) +
            ", 1, 1, 1, " + std::to_string(e.offensive) + ", " + std::to_string(e.unproductive) +
            ", 1, 1, 1, 1, 1, " + std::to_string(host) + ", " + std::to_string(value("monitor_tld", e.tld)) +
            ", 1, 1, 1, " + std::to_string(host) + ", " + (e.categories.empty() ? "0" : "2") + ", 0)");
    }

    // A base over this store for the days `start` to `end`.
    reporting::BaseReporter base(const std::string& start, const std::string& end, std::int64_t limit = 50)
    {
        reporting::BaseReporter base;
        base.db = std::shared_ptr<sqldb::Connection>(db_.get(), [](sqldb::Connection*) {});
        base.startDate = reporting::Date{reporting::ParseDate(start).value};
        base.endDate = reporting::Date{reporting::ParseDate(end).value};
        base.recordLimit = limit;
        base.drillDownLimit = limit;
        return base;
    }

    const hv_test::temp_dir& dir() const { return dir_; }
    const std::string& path() const { return path_; }
    sqldb::Connection& db() { return *db_; }

private:
    hv_test::temp_dir dir_{"hv-report"};
    std::string path_;
    std::unique_ptr<sqldb::Connection> db_;
    std::map<std::string, std::map<std::string, std::int64_t>> values_;
};

} // namespace reporting_test
