// A week of Squid traffic (1,000,000 lines by default, 500 users, 20,000
// hosts picked with Zipf popularity, 5 % denied) imported into a fresh SQLite
// store and reported by the four Squid templates, beside Debian's goaccess
// reading the same file in the same run. HV_SQUID_BENCH_LINES sets the size.

#include "hv_test/temp_dir.h"
#include "mariadb_peer.h"
#include "monitoring/schema.h"
#include "reporting/engine.h"
#include "reporting/registry.h"
#include "reporting/squid_log.h"
#include "sqldb/sqldb.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t users = 500;
constexpr std::int64_t hosts = 20000;
// 2024-03-04 00:00:00 UTC, a Monday; the log covers seven days from it.
constexpr std::int64_t week_start = 1709510400;

// Text that is not a number makes atoll return 0, which gives an empty log: the generating loop
// then never runs and never divides by the count.
std::int64_t lines_wanted()
{
    const char* text = std::getenv("HV_SQUID_BENCH_LINES");
    return text != nullptr ? std::atoll(text) : 1000000;
}

// Turns an error value into an exception, so a failed step cannot pass for a fast one.
void check(const common::Error& error)
{
    if (error)
        throw std::runtime_error(error.message());
}

// The generated log, made once for the run.
const hv_test::temp_dir& log_folder()
{
    // Built by the first caller and kept until the process ends, so both stores and goaccess read
    // the same file. The stream is local to the lambda and is therefore flushed and closed before
    // anyone gets the folder.
    static const std::unique_ptr<hv_test::temp_dir> dir = [] {
        auto made = std::make_unique<hv_test::temp_dir>("hv-squid-bench");
        // The fixed seed makes runs of the same build comparable, as they get the same log for the
        // same line count.
        std::mt19937_64 random(20240304);
        std::vector<double> cumulative(hosts);
        double sum = 0;
        // Running sums of 1/(k+1): 1, 1.5, 1.833 and so on. The gap before each entry is the
        // weight of that host, so host 1 is picked half as often as host 0.
        for (std::int64_t k = 0; k < hosts; ++k)
            cumulative[static_cast<std::size_t>(k)] = sum += 1.0 / static_cast<double>(k + 1);
        std::uniform_real_distribution<double> unit(0, 1);
        const auto count = lines_wanted();
        std::ofstream out(made->file("access.log"));
        std::string line;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t at = week_start + i * (7 * 86400) / count;
            // Finds the first running sum not below the draw. With three hosts the sum is 1.833,
            // so a draw of 0.7 becomes 1.283 and picks index 1.
            const auto host = std::lower_bound(cumulative.begin(), cumulative.end(), unit(random) * sum) -
                              cumulative.begin();
            const auto user = static_cast<std::int64_t>(random() % users);
            const bool denied = random() % 100 < 5;
            const auto size = denied ? 3500 : static_cast<std::int64_t>(200 + random() % 200000);
            char text[400];
            // The address is computed from the user, so each user keeps one address and no two
            // share one: user 499 is always 10.1.249.100.
            std::snprintf(
                text, sizeof text,
                "%lld.%03d %6lld 10.%d.%d.%d %s %lld GET http://www%lld.example.com/page/%lld user%lld "
                "%s text/html\n",
                static_cast<long long>(at), static_cast<int>(random() % 1000),
                static_cast<long long>(random() % 3000), static_cast<int>(user / 250),
                static_cast<int>(user % 250), static_cast<int>(1 + user % 200),
                denied ? "TCP_DENIED/403" : "TCP_MISS/200", static_cast<long long>(size),
                static_cast<long long>(host), static_cast<long long>(random() % 50),
                static_cast<long long>(user), denied ? "HIER_NONE/-" : "HIER_DIRECT/192.0.2.1");
            out << text;
        }
        return made;
    }();
    return *dir;
}

double seconds_since(std::chrono::steady_clock::time_point began)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_ImportAndFourReports(benchmark::State& state, bool mariadb)
{
    // Fetched before the loop, so generating the log is not timed.
    const auto& logs = log_folder();
    for (auto _ : state) {
        hv_test::temp_dir work("hv-squid-bench-store");
        std::string driver = "sqlite3";
        std::string source = work.file("monitor.sqlite");
        if (mariadb) {
            std::string why;
            auto* peer = sqldb_test::MariaDbPeer::Get(why);
            if (peer == nullptr) {
                state.SkipWithError(("MariaDB: " + why).c_str());
                return;
            }
            // The database outlives a pass, unlike the SQLite file in its temporary folder, so it
            // is dropped first to start empty as well.
            peer->Admin("DROP DATABASE IF EXISTS squidbench");
            peer->Admin("CREATE DATABASE squidbench");
            peer->Admin("GRANT ALL ON squidbench.* TO 'hv'@'127.0.0.1'");
            driver = "mysql";
            source = peer->Source();
            // Swaps the database name, 8 characters with its slash, and keeps whatever surrounds
            // it. The last match is taken because the same text could occur earlier in the source
            // string.
            source.replace(source.rfind("/monitor"), 8, "/squidbench");
        }
        auto opened = sqldb::Open(driver, source);
        check(opened.error);
        std::shared_ptr<sqldb::Connection> db(std::move(opened.value));
        // The statements depend on the kind of database opened. They run before the clock for
        // import_s starts, but inside the iteration, so they count in its total time.
        for (const auto& sql : monitoring::SchemaStatements(db->Kind()))
            check(db->Exec(sql));
        auto began = std::chrono::steady_clock::now();
        auto imported = reporting::ImportSquidLog(*db, logs.str());
        // Read before the error check, so that only the import itself is measured.
        state.counters["import_s"] = seconds_since(began);
        check(imported.error);
        state.counters["lines"] = static_cast<double>(imported.value.imported);
        reporting::BaseReporter base;
        base.db = db;
        base.startDate.Time.Seconds = week_start;
        // The end is 1710115200, exactly seven days on, and the last generated line lies before
        // it, so the reports cover the whole log.
        base.endDate.Time.Seconds = week_start + 7 * 86400;
        for (const char* name :
             {"squid-bandwidth", "squid-top-domains", "squid-user-activities", "squid-denied-requests"}) {
            const auto out = work.file(name);
            std::filesystem::create_directories(out);
            began = std::chrono::steady_clock::now();
            // The trailing call makes a new report object for each name; at throws if no template
            // is registered under it. Creating and initializing the report are part of its
            // measured time.
            auto report = reporting::allTemplates().at(name)();
            check(report->initialize(base, {}));
            check(report->run(out));
            // Skips the six characters of "squid-", so the counters are called bandwidth_s,
            // top-domains_s and so on.
            state.counters[std::string(name + 6) + "_s"] = seconds_since(began);
        }
    }
}

// goaccess over the same file, its log format given by hand for Squid's
// native lines, writing its JSON report.
void BM_Reference_Goaccess(benchmark::State& state)
{
    const auto& logs = log_folder();
    if (std::system("command -v goaccess >/dev/null 2>&1") != 0) {
        state.SkipWithError("goaccess is not installed (apt-get install goaccess)");
        return;
    }
    for (auto _ : state) {
        hv_test::temp_dir work("hv-squid-bench-goaccess");
        // The global configuration is shut out so that settings on the machine cannot change what
        // is measured. The quotes keep the shell from splitting the paths.
        const std::string command = "goaccess '" + logs.file("access.log") +
                                    "' --log-format='%x.%^ %~%L %h %^/%s %b %m %U %e %^ %^' --date-format=%s "
                                    "--time-format=%s --no-global-config -o '" +
                                    work.file("report.json") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("goaccess failed");
            return;
        }
    }
}

// The initializer registers the benchmarks before main starts. Function calls are used because the
// database choice is passed as an argument and picks the name as well.
const bool registered = [] {
    for (const bool mariadb : {false, true})
        benchmark::RegisterBenchmark(mariadb ? "Squid/mariadb/import_and_four_reports"
                                             : "Squid/sqlite/import_and_four_reports",
                                     BM_ImportAndFourReports, mariadb)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("Reference/goaccess", BM_Reference_Goaccess)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    return true;
}();

} // namespace
