// Each built report template over a persistent store of N events spread over
// 30 days (a few hundred users, addresses and hosts), run through the engine
// as the runner runs it; counters give the SQL queries of one run. Beside
// them, the reference: SQLite alone (its C API, no engine) running the one
// GROUP BY date, hour query that gives the same per-day and per-hour sums.
#include "hv_test/temp_dir.h"
#include "mariadb_peer.h"
#include "monitoring/schema.h"
#include "providers/days.h"
#include "reporting/engine.h"
#include "reporting/registry.h"
#include "sqldb/sqldb.h"
#include "templates/categories.h"
#include "templates/item_reports.h"
#include "templates/policies.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>

namespace {

using reporting::BaseReporter;

constexpr const char* first_day = "2024-03-01";
constexpr const char* last_day = "2024-03-30";
// The per-day list of the days report alone: the same sums with its five
// distinct counts, to show what the counts cost.
constexpr const char* distinct_sql =
    "SELECT date, COUNT(id), SUM(offensive), SUM(unproductive), SUM(size_approx), COUNT(DISTINCT policy_id), "
    "COUNT(DISTINCT host_id), COUNT(DISTINCT tld_id), COUNT(DISTINCT user_name_id), COUNT(DISTINCT "
    "user_ip_id) "
    "FROM monitor_event WHERE date >= '2024-03-01' AND date <= '2024-03-30' GROUP BY date";
constexpr const char* reference_sql =
    "SELECT date, hour, COUNT(id), SUM(offensive), SUM(unproductive), SUM(size_approx) FROM monitor_event "
    "WHERE date >= '2024-03-01' AND date <= '2024-03-30' GROUP BY date, hour";

void check(const common::Error& error)
{
    if (error)
        throw std::runtime_error(error.message());
}

// Fills an empty store with `events` rows through multi-row inserts.
void fill(sqldb::Connection& db, std::int64_t events)
{
    for (const auto& sql : monitoring::SchemaStatements(db.Kind()))
        check(db.Exec(sql));
    auto values = [&](const char* table, int count, auto name, int first = 1) {
        std::string sql = std::string("INSERT INTO ") + table + " (id, value, stamp) VALUES ";
        for (int i = first; i <= count; ++i)
            sql +=
                (i > first ? ", (" : "(") + std::to_string(i) + ", '" + name(i) + "', '2024-03-01 00:00:00')";
        check(db.Exec(sql));
    };
    values("monitor_username", 300, [](int i) { return "user" + std::to_string(i); });
    values("monitor_userip", 250, [](int i) { return "10.0.0." + std::to_string(i); });
    values("monitor_policy", 5, [](int i) { return "policy" + std::to_string(i); });
    // Two of the sites are a search engine and the video site, so the search
    // and video reports find work; every event carries one of 2,000 query
    // texts, half of them searches.
    values("monitor_tld", 400, [](int i) {
        return i == 399   ? std::string("google.com")
               : i == 400 ? std::string("youtube.com")
                          : "site" + std::to_string(i) + ".com";
    });
    values("monitor_query", 2000, [](int i) {
        return i % 2 ? "q=term+" + std::to_string(i) + "&hl=en" : "v=bench" + std::to_string(i);
    });
    values("monitor_host", 1200, [](int i) {
        return "www" + std::to_string(i % 3) + ".site" + std::to_string(i % 400 + 1) + ".com";
    });
    values("monitor_categories", 40, [](int i) { return "category" + std::to_string(i); });
    // Every event has one of 2,000 paths, two of them the video and search pages.
    values("monitor_path", 2000, [](int i) {
        return i == 1   ? std::string("/watch")
               : i == 2 ? std::string("/search")
                        : "/page/" + std::to_string(i);
    });
    // A host has host % 4 categories (none for a quarter of them), in its first slots.
    for (int slot = 1; slot <= 3; ++slot)
        check(db.Exec("UPDATE monitor_host SET category" + std::to_string(slot) + " = (id * 7 + " +
                      std::to_string(slot * 13) + ") % 40 + 1 WHERE id % 4 >= " + std::to_string(slot)));
    check(db.Exec("BEGIN"));
    std::uint64_t state = 42;
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((state >> 33) % bound);
    };
    const std::int64_t per_statement = 500;
    for (std::int64_t done = 0; done < events; done += per_statement) {
        std::string sql =
            "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, "
            "user_ip_id, user_name_id, member_id, user_eui_id, user_agent_id, size, size_approx, "
            "trusted, policy_id, content_type_id, level_id, verdict_id, offensive, unproductive, "
            "method_id, module_id, param1_id, param2_id, scheme_id, host_id, tld_id, path_id, "
            "query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags) VALUES ";
        for (std::int64_t i = done; i < std::min(events, done + per_statement); ++i) {
            const auto day = 1 + next(30);
            const auto hour = next(3) == 0 ? next(24) : 8 + next(10);
            const auto host = 1 + next(1200);
            char date[32];
            std::snprintf(date, sizeof date, "2024-03-%02lld", static_cast<long long>(day));
            sql += (i > done ? ", (" : "(") + std::to_string(i) + ", '" + date + " 10:00:00', '" + date +
                   "', '10:00:00', " + std::to_string(hour) + ", 1, 1, " + std::to_string(1 + next(250)) +
                   ", " + std::to_string(1 + next(300)) + ", 1, 1, 1, 1000, " + std::to_string(next(60000)) +
                   ", 0, " + std::to_string(1 + next(5)) + ", 1, 1, 1, " + std::to_string(next(5) == 0) +
                   ", " + std::to_string(next(4) == 0) + ", 1, 1, 1, 1, 1, " + std::to_string(host) + ", " +
                   std::to_string((host - 1) % 400 + 1) + ", " + std::to_string(i % 2000 + 1) + ", " +
                   std::to_string(i * 7 % 2000 + 1) + ", 1, 1, " + (host % 4 == 0 ? "0" : "2") + ", 0)";
        }
        check(db.Exec(sql));
        // Transactions of 50,000 rows keep the server's undo log small.
        if ((done / per_statement) % 100 == 99) {
            check(db.Exec("COMMIT"));
            check(db.Exec("BEGIN"));
        }
    }
    check(db.Exec("COMMIT"));
}

struct Store {
    std::unique_ptr<hv_test::temp_dir> dir;
    std::string driver;
    std::string source;
    std::shared_ptr<sqldb::Connection> db;
};

// One store per backend and size, made on first use and kept for the run.
Store* store(const std::string& backend, std::int64_t events, benchmark::State& state)
{
    static std::map<std::pair<std::string, std::int64_t>, Store> stores;
    const auto key = std::make_pair(backend, events);
    if (auto found = stores.find(key); found != stores.end())
        return &found->second;
    Store made;
    if (backend == "sqlite") {
        made.dir = std::make_unique<hv_test::temp_dir>("hv-report-bench");
        made.driver = "sqlite3";
        made.source = made.dir->file("monitor.sqlite");
    } else {
        std::string why;
        auto* peer = sqldb_test::MariaDbPeer::Get(why);
        if (peer == nullptr) {
            state.SkipWithError(("MariaDB: " + why).c_str());
            return nullptr;
        }
        // The peer's default pool (256 MiB) holds less than the 1,000,000
        // event table with its indexes: every query would then read pages
        // from disk one lookup at a time, past the client's 60 s read limit.
        peer->Admin("SET GLOBAL innodb_buffer_pool_size = 1073741824");
        const std::string name = "bench" + std::to_string(events);
        peer->Admin("DROP DATABASE IF EXISTS " + name);
        peer->Admin("CREATE DATABASE " + name);
        peer->Admin("GRANT ALL ON " + name + ".* TO 'hv'@'127.0.0.1'");
        made.driver = "mysql";
        made.source = peer->Source();
        made.source.replace(made.source.rfind("/monitor"), 8, "/" + name);
    }
    // HV_BENCH_STORE=<file>: a SQLite store filled by an earlier run is
    // used as it is (so two builds can be timed on the same rows).
    const char* kept = backend == "sqlite" ? std::getenv("HV_BENCH_STORE") : nullptr;
    if (kept != nullptr)
        made.source = kept;
    const bool filled = kept != nullptr && std::filesystem::exists(made.source);
    auto opened = sqldb::Open(made.driver, made.source);
    check(opened.error);
    made.db = std::move(opened.value);
    if (filled)
        return &stores.emplace(key, std::move(made)).first->second;
    fill(*made.db, events);
    if (std::getenv("HV_BENCH_COVERING"))
        check(made.db->Exec(
            "CREATE INDEX monitor_event_report ON monitor_event (date, hour, offensive, unproductive, "
            "size_approx, policy_id, host_id, tld_id, user_name_id, user_ip_id)"));
    if (made.driver == "sqlite3")
        check(made.db->Exec("ANALYZE"));
    return &stores.emplace(key, std::move(made)).first->second;
}

// With HV_BENCH_OUT set, each run's files stay in $HV_BENCH_OUT/<label>, so
// the files of two ways of making a report can be compared.
std::string kept_output(const std::string& label)
{
    const char* root = std::getenv("HV_BENCH_OUT");
    if (root == nullptr)
        return {};
    std::string name = label;
    for (auto& c : name)
        if (c == '/')
            c = '_';
    const auto folder = std::filesystem::path(root) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "data");
    return folder.string();
}

// `perItem`: the category, policy, user and address trees with one query per item,
// user and domain instead of one per level.
void BM_Template(benchmark::State& state, std::string backend, std::string name, bool perItem)
{
    // HV_BENCH_QUERIES=<file> logs each query there, to time and explain
    // them one by one.
    if (const char* path = std::getenv("HV_BENCH_QUERIES"))
        common::ConfigureLogging(common::LogFile::Open(path, 0644, true).value, {"reporting"},
                                 common::LogLevel::Debug);
    else
        common::ConfigureLogging(nullptr, {"reporting"}, common::LogLevel::Critical);
    const std::int64_t events = state.range(0);
    Store* s = store(backend, events, state);
    if (s == nullptr)
        return;
    reporting::Params params;
    if (name.find("detailed") != std::string::npos) {
        params["include_users"] = common::Json::array({"user1", "user2", "user3"});
        params["include_domains"] = common::Json::array({"site1.com", "site2.com"});
    }
    std::uint64_t queries = 0;
    for (auto _ : state) {
        auto out = std::make_unique<hv_test::temp_dir>("hv-report-bench-out");
        auto folder = kept_output((perItem ? "PerItem/" : "Template/") + backend + "/" + name + "/" +
                                  std::to_string(events));
        if (folder.empty()) {
            folder = out->str();
            std::filesystem::create_directories(out->file("data"));
        }
        BaseReporter base;
        base.db = s->db;
        // HV_BENCH_PLAIN_STORE=1 leaves the store as opened, to weigh what
        // the report settings of the store give.
        if (!std::getenv("HV_BENCH_PLAIN_STORE"))
            check(reporting::prepareReportStore(*s->db));
        base.progress = std::make_shared<reporting::Progress>(folder + "/data/progress");
        base.startDate = reporting::Date{reporting::ParseDate(first_day).value};
        base.endDate = reporting::Date{reporting::ParseDate(last_day).value};
        auto report = reporting::allTemplates().at(name)();
        if (auto* categories = dynamic_cast<reporting::categoriesOverallReport*>(report.get()))
            categories->groupedDrillDown = !perItem;
        if (auto* policies = dynamic_cast<reporting::policiesOverallReport*>(report.get()))
            policies->groupedDrillDown = !perItem;
        if (auto* users = dynamic_cast<reporting::usersOverallReport*>(report.get()))
            users->groupedDrillDown = !perItem;
        if (auto* ips = dynamic_cast<reporting::ipsOverallReport*>(report.get()))
            ips->groupedDrillDown = !perItem;
        const auto before = reporting::QueryCount();
        check(report->initialize(base, params));
        check(report->run(folder));
        queries = reporting::QueryCount() - before;
        // Removing tens of thousands of files is no part of making them.
        state.PauseTiming();
        out.reset();
        state.ResumeTiming();
    }
    state.counters["queries"] = static_cast<double>(queries);
    state.counters["events"] = static_cast<double>(events);
}

// The day report's one pass alone, without its files, beside the reference.
void BM_DaysInOnePass(benchmark::State& state, std::string backend)
{
    Store* s = store(backend, state.range(0), state);
    if (s == nullptr)
        return;
    BaseReporter base;
    base.db = s->db;
    base.startDate = reporting::Date{reporting::ParseDate(first_day).value};
    base.endDate = reporting::Date{reporting::ParseDate(last_day).value};
    for (auto _ : state) {
        auto days = reporting::daysDataProvider(base, 50, "").loadDaysWithHours(nullptr);
        check(days.error);
        benchmark::DoNotOptimize(days.value);
    }
    state.counters["queries"] = 1;
}

// The reference: SQLite's own C API, the single grouping query.
void BM_Reference_SqliteGroupBy(benchmark::State& state, const char* sql)
{
    Store* s = store("sqlite", state.range(0), state);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(s->source.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the store");
    std::int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            ++rows;
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    state.counters["queries"] = 1;
    state.counters["rows"] = static_cast<double>(rows);
}

// The same query through the SQL layer on MariaDB.
void BM_Reference_MariaDbGroupBy(benchmark::State& state)
{
    Store* s = store("mariadb", state.range(0), state);
    if (s == nullptr)
        return;
    for (auto _ : state) {
        auto statement = s->db->Prepare(reference_sql);
        check(statement.error);
        std::int64_t rows = 0;
        for (;;) {
            auto more = statement.value->Step();
            check(more.error);
            if (!more.value)
                break;
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.counters["queries"] = 1;
}

const char* const templates[] = {
    "icap-dates-by-bandwidth",          "icap-dates-detailed-by-bandwidth", "icap-hours-by-bandwidth",
    "icap-hours-detailed-by-bandwidth", "icap-domains-top-by-bandwidth",    "icap-domains-detailed",
    "icap-users-top-by-bandwidth",      "icap-users-detailed-by-domains",   "icap-ips-top-by-bandwidth",
    "icap-ips-detailed-by-domains",     "icap-users-search-queries",        "icap-categories-top-by-requests",
    "icap-policies-top-by-bandwidth"};

const bool registered = [] {
    auto sizes = [](benchmark::internal::Benchmark* b) {
        b->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
    };
    sizes(benchmark::RegisterBenchmark("Reference/sqlite/group_by_date_hour", BM_Reference_SqliteGroupBy,
                                       reference_sql));
    sizes(benchmark::RegisterBenchmark("Reference/sqlite/day_list_with_distinct_counts",
                                       BM_Reference_SqliteGroupBy, distinct_sql));
    sizes(benchmark::RegisterBenchmark("Reference/mariadb/group_by_date_hour", BM_Reference_MariaDbGroupBy));
    for (const char* backend : {"sqlite", "mariadb"})
        sizes(benchmark::RegisterBenchmark((std::string("Provider/") + backend + "/days_in_one_pass").c_str(),
                                           BM_DaysInOnePass, std::string(backend)));
    for (const char* backend : {"sqlite", "mariadb"}) {
        for (const char* name : templates)
            sizes(benchmark::RegisterBenchmark((std::string("Template/") + backend + "/" + name).c_str(),
                                               BM_Template, std::string(backend), std::string(name), false));
        // The reference of the grouped trees: the same files, one query per node.
        for (const char* name : {"icap-categories-top-by-requests", "icap-policies-top-by-bandwidth",
                                 "icap-users-top-by-bandwidth", "icap-ips-top-by-bandwidth"})
            sizes(benchmark::RegisterBenchmark((std::string("PerItem/") + backend + "/" + name).c_str(),
                                               BM_Template, std::string(backend), std::string(name), true));
    }
    return true;
}();

} // namespace
