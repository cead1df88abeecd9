// Events per second from event files to a committed database: the
// persistent stage reads and decodes the files while the sink writes the
// batches, as in hvmgrd. Beside it, the same rows of the fact table written
// by a bare loop of prepared inserts, 500 rows per transaction.
#include "history/event.h"
#include "history/event_convertor.h"
#include "mariadb_peer.h"
#include "monitoring/persistent.h"
#include "monitoring/schema.h"
#include "monitoring/sources.h"
#include "sqldb/sqldb.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A benchmark over a store that failed measures nothing: stop at once.
void must(const common::Error& error)
{
    // An error tests true when something went wrong.
    if (error) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        std::abort();
    }
}

constexpr std::size_t files = 100;
// Also the size of a transaction in the bare loop, so both sides commit in comparable steps.
constexpr std::size_t per_file = 500;

// Event files with the spread of values of a busy office: a few hundred
// users, a few thousand hosts, paths and queries nearly all different.
const std::vector<std::string>& corpus()
{
    // Built once, on first use, and shared by the benchmarks, so they see the same 50,000 events.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        // Runs on across the files, from 1 to 50,000, so no id repeats. The varying fields are
        // derived from it, which makes the corpus the same on each run.
        std::uint64_t iid = 1;
        for (std::size_t f = 0; f < files; ++f) {
            std::list<history::event> events;
            for (std::size_t i = 0; i < per_file; ++i, ++iid) {
                history::event e;
                // Ten events share a second: ids 10 to 19 fall on 1700000001.
                e.timestamp = 1700000000 + iid / 10;
                e.iid = iid;
                e.message = 2;
                e.size = 1000 + iid % 5000;
                e.duration = iid % 300;
                e.flags = 63;
                // Sets one bit from 1 to 40, as id 39 gives bit 40 and id 40 gives bit 1. The
                // shift has to be done in 64 bits to reach the upper ones.
                e.categories = std::uint64_t(1) << (1 + iid % 40);
                e.timing = 3;
                e.level = 1 + iid % 4;
                e.verdict = iid % 3;
                e.method = 1;
                e.mtime = 2;
                e.module = 0x400;
                e.user_ip = "10.0." + std::to_string(iid % 3) + "." + std::to_string(iid * 7 % 250);
                // 13 shares no factor with 300, so consecutive events go to different users and
                // all 300 come up: ids 1, 2 and 3 give user13, user26 and user39.
                e.user_name = "user" + std::to_string(iid * 13 % 300) + "@corp";
                e.user_agent = "Mozilla/5.0 (X11; Linux x86_64) agent/" + std::to_string(iid % 20);
                e.policy = "policy" + std::to_string(iid % 5);
                e.member = "group" + std::to_string(iid % 8);
                const std::string host = "www.site" + std::to_string(iid * 31 % 3000) + ".example.com";
                e.host = host;
                // The id in the path makes each URL different, while the hosts repeat after 3000
                // events.
                e.url = "http://" + host + "/page/" + std::to_string(iid) +
                        ".html?id=" + std::to_string(iid % 977);
                e.referer = "http://www.site" + std::to_string(iid * 17 % 3000) + ".example.com/";
                e.content_type = "text/html";
                e.param1 = "allowed";
                events.push_back(std::move(e));
            }
            std::string text;
            history::event_convertor::to_json(events, text);
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

// A scratch folder named after the process id. Two of these alive at once would share one path,
// and the second would wipe the first, so keep only one at a time.
struct Folder {
    Folder()
    {
        path = fs::temp_directory_path() / ("hv-bench-persistent-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path / "monitor");
        fs::create_directories(path / "db");
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

// A null peer means SQLite, and the MySQL settings are then left at their defaults. Categories,
// path and query are stored in both cases.
monitoring::PersistentConfig config(const std::string& active, sqldb_test::MariaDbPeer* peer)
{
    monitoring::PersistentConfig c;
    c.Enable = true;
    c.StoreCategories = true;
    c.StorePath = true;
    c.StoreQuery = true;
    c.Active = active;
    if (peer != nullptr)
        c.MySQL = {"monitor", "hv", peer->Password(), "tcp", "127.0.0.1", peer->Port(), ""};
    return c;
}

// Leaves an empty store with the schema in place and returns false as soon as a step fails.
// Existing data is dropped first, so each round starts from the same state.
bool fresh_store(const std::string& var, const monitoring::PersistentConfig& c, sqldb_test::MariaDbPeer* peer)
{
    if (peer != nullptr) {
        if (!peer->Admin("DROP DATABASE IF EXISTS monitor") || !peer->Admin("CREATE DATABASE monitor"))
            return false;
    } else {
        // On the first round there is no file yet, and remove simply reports that nothing was
        // deleted.
        fs::remove(var + "/db/monitor.sqlite");
    }
    auto db = sqldb::Open(c.Active, monitoring::PersistentSource(var, c));
    if (db.error)
        return false;
    for (const auto& sql : monitoring::SchemaStatements(db.value->Kind()))
        if (db.value->Exec(sql))
            return false;
    return true;
}

// Each round sets up an empty store and a full folder with the clock stopped, then times the way
// from the files through the source and the sink to the last commit.
void ingest(benchmark::State& state, const std::string& active, sqldb_test::MariaDbPeer* peer)
{
    const auto& texts = corpus();
    Folder folder;
    const std::string var = folder.path.string();
    const auto c = config(active, peer);
    bool failed = false;
    std::size_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!fresh_store(var, c, peer)) {
            state.SkipWithError("cannot create the store");
            break;
        }
        // The files are written anew each round, because the round before consumed them.
        for (std::size_t f = 0; f < texts.size(); ++f) {
            char name[32];
            // The padded number gives names such as 00007.monitor.p, which sort in the order of
            // the corpus.
            std::snprintf(name, sizeof name, "%05zu.monitor.p", f);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the scan can see it.
            std::ofstream(folder.path / "monitor" / name) << texts[f];
        }
        // Declared ahead of the source and the sink, which are both given it, so it is destroyed
        // after them.
        monitoring::WaitGroup finish;
        auto source = monitoring::NewFileEventSource(false, 1, var + "/monitor", finish);
        // Atomic because the callback below may run on the sink's thread while this function runs
        // on its own.
        std::atomic<bool> lost{false};
        auto sink = monitoring::NewPersistentSink(var, c, source->SurfingRecords(), false, finish,
                                                  [&](const monitoring::Batch& batch, bool stored) {
                                                      // The source is told of a batch only once it is
                                                      // stored. A batch that was not stored stays
                                                      // unacknowledged and makes the whole benchmark
                                                      // report an error.
                                                      if (stored)
                                                          source->Acknowledge(batch);
                                                      else
                                                          lost = true;
                                                  });
        state.ResumeTiming();
        // The stage reads and decodes while the sink writes, as in hvmgrd;
        // the round ends once the last batch is committed.
        sink->Start();
        // The order matters: the sink is already started and takes batches while the scan produces
        // them, Close then marks the end of the stream, and Join waits for the sink to finish what
        // is left.
        source->Scan();
        source->SurfingRecords().Close();
        sink->Join();
        state.PauseTiming();
        // Kept across rounds, so one lost batch is remembered even when later rounds go well.
        failed = failed || lost;
        // Reset each round, so the counter describes the last round only.
        left = 0;
        for (const auto& entry : fs::directory_iterator(folder.path / "monitor"))
            left += entry.is_regular_file() ? 1 : 0;
        state.ResumeTiming();
    }
    if (failed)
        state.SkipWithError("a batch was not stored");
    // No backlog: every file of the last round is gone.
    state.counters["files_left"] = double(left);
    // Each round counts as 100 files of 500 events, so the rate is in events per second.
    state.SetItemsProcessed(std::int64_t(state.iterations() * files * per_file));
}

void BM_IngestEventFilesIntoSqlite(benchmark::State& state)
{
    ingest(state, "sqlite3", nullptr);
}

void BM_IngestEventFilesIntoMariaDb(benchmark::State& state)
{
    std::string why;
    auto* peer = sqldb_test::MariaDbPeer::Get(why);
    if (peer == nullptr) {
        state.SkipWithError(why.c_str());
        // After the skip this loop ends without a single pass.
        for (auto _ : state) {
        }
        return;
    }
    ingest(state, "mysql", peer);
}

// The fact rows one ingestion run wrote, read back for the bare loop.
std::vector<std::vector<std::string>> fact_rows()
{
    // The ingestion runs once and its rows are kept. If the store cannot be created the result is
    // empty, and the caller notices by the row count.
    static const auto rows = [] {
        std::vector<std::vector<std::string>> out;
        Folder folder;
        const std::string var = folder.path.string();
        const auto c = config("sqlite3", nullptr);
        if (!fresh_store(var, c, nullptr))
            return out;
        monitoring::SqlPersistent store("sqlite3", var + "/db/monitor.sqlite", false);
        store.TryToConnect();
        const auto& texts = corpus();
        for (const auto& text : texts) {
            monitoring::ArrayOfEvents events;
            fs::path file = folder.path / "one.monitor";
            // The same file is overwritten for each text, since opening it for output truncates
            // it.
            std::ofstream(file) << text;
            must(monitoring::readMonitoringEventsFromFile(events, file.string()));
            monitoring::Batch batch;
            batch.Records = monitoring::transformToSurfingRecords(events.Events, false);
            // One transaction per event file, with the users written before the records.
            must(store.Begin());
            must(store.InsertUsers(batch.Records));
            // Holds pointers into batch.Records, so the records must stay in place until
            // InsertRecords has returned.
            std::vector<const monitoring::SurfingRecord*> all;
            for (const auto& r : batch.Records)
                all.push_back(&r);
            // The two functions choose the path and query text for each record. Here they pass the
            // record's own values through unchanged.
            must(store.InsertRecords(
                all, [](const monitoring::SurfingRecord& r) { return std::string_view(r.Path); },
                [](const monitoring::SurfingRecord& r) { return std::string_view(r.Query); }));
            must(store.Commit());
        }
        // Closed before the file is opened again below, so the reader sees the finished data.
        must(store.Close());
        auto db = sqldb::Open("sqlite3", var + "/db/monitor.sqlite");
        // The column order has to match the INSERT in the bare loop, which binds the values by
        // position.
        auto q = db.value->Prepare(
            "SELECT iid, timestamp, date, time, hour, server_id, message_id, user_ip_id, user_name_id, "
            "member_id, "
            "user_eui_id, user_agent_id, size, size_approx, trusted, policy_id, content_type_id, level_id, "
            "verdict_id, offensive, unproductive, method_id, module_id, param1_id, param2_id, scheme_id, "
            "host_id, "
            "tld_id, path_id, query_id, ref_scheme_id, ref_host_id, categoryflags, scanflags FROM "
            "monitor_event");
        // Query gives the first row and Step each following one. An empty value ends the loop.
        for (auto row = q.value->Query({}); row.value; row = q.value->Step()) {
            out.emplace_back();
            // 34 is the number of columns selected above and has to change with that list.
            for (int i = 0; i < 34; ++i)
                out.back().push_back(q.value->Text(i).value);
        }
        return out;
    }();
    return rows;
}

void BM_BareLoopOfPreparedInsertsIntoSqlite(benchmark::State& state)
{
    // Kept for the whole function, because the text parameters below are views into these strings.
    const auto rows = fact_rows();
    // Fewer than 50,000 rows would make the comparison unequal, so the benchmark skips instead.
    if (rows.size() != files * per_file) {
        state.SkipWithError("the ingestion run stored too few rows");
        for (auto _ : state) {
        }
        return;
    }
    // Numbers as numbers and texts as texts, as the writer binds them.
    std::vector<std::vector<sqldb::Param>> params;
    for (const auto& row : rows) {
        params.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Positions 1 to 3 are timestamp, date and time and are bound as text. The other
            // columns go through stoll, which throws on an empty value, so they have to hold
            // numbers.
            if (i == 1 || i == 2 || i == 3)
                params.back().push_back(std::string_view(row[i]));
            else
                params.back().push_back(std::int64_t(std::stoll(row[i])));
        }
    }
    // Created only after fact_rows() has returned and removed its own folder, since both use the
    // same path.
    Folder folder;
    const std::string var = folder.path.string();
    const auto c = config("sqlite3", nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        fresh_store(var, c, nullptr);
        auto db = sqldb::Open("sqlite3", var + "/db/monitor.sqlite");
        // Set before the clock runs. synchronous = OFF leaves out waiting for the disk, a negative
        // cache_size counts in KiB (64 MiB here), and the log is checkpointed after about 10000
        // pages.
        must(db.value->Exec("PRAGMA page_size = 4096; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; "
                            "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 10000;"));
        state.ResumeTiming();
        // Prepared once per round and reused for each row, so parsing the SQL hardly shows in the
        // timing.
        auto insert = db.value->Prepare(
            "INSERT INTO monitor_event (iid, timestamp, date, time, hour, server_id, message_id, user_ip_id, "
            "user_name_id, member_id, user_eui_id, user_agent_id, size, size_approx, trusted, policy_id, "
            "content_type_id, level_id, verdict_id, offensive, unproductive, method_id, module_id, "
            "param1_id, "
            "param2_id, scheme_id, host_id, tld_id, path_id, query_id, ref_scheme_id, ref_host_id, "
            "categoryflags, "
            "scanflags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, "
            "?, ?, ?, ?, ?, ?)");
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i % per_file == 0)
                must(db.value->Begin());
            must(insert.value->Exec(params[i]));
            // Rows 0 to 499 form the first transaction and row 500 begins the next. The second
            // test commits a shorter last group, if the row count is not a multiple of 500.
            if (i % per_file == per_file - 1 || i + 1 == params.size())
                must(db.value->Commit());
        }
        // The statement has to be gone before the close, because SQLite does not fully close a
        // connection with live statements.
        insert.value.reset();
        must(db.value->Close());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * params.size()));
}

} // namespace

// Wall-clock time, because the sink's work need not happen on the measuring thread. The rounds are
// few and fixed, since each one stores 50,000 events in a new database.
BENCHMARK(BM_IngestEventFilesIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareLoopOfPreparedInsertsIntoSqlite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_IngestEventFilesIntoMariaDb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
