/*
 * Takes batches from a queue on a thread of its own and writes each one to the database in a
 * single transaction. run passes a batch to Handle, and Handle's result goes to the acknowledge
 * callback, which learns whether the batch is finished with or still has to wait on disk. Inside
 * the transaction, events stored earlier are skipped, users go in first, then the filtered
 * records, then the progress of each file. connected_ and failing_ carry over from one batch to
 * the next. After Start, Join returns only once the queue has ended.
 */
#include "elapsed.h"
#include "monitoring/persistent.h"
#include "persistent_detail.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

// The sink that takes batches of events from the controller into the store,
// and what it keeps of each event.

namespace monitoring {

using namespace persistent_detail;

// Serves two callers: filterPersistentEvents keeps such a record whatever the module mask says,
// and the query extractor in Handle keeps its query text even when queries are not to be stored.
// Both tests are substring matches, so "google." covers google.de as well as google.co.uk.
bool shouldPreserveQuery(const SurfingRecord& r)
{
    if ((contains(r.Tld, "google.") || contains(r.Tld, "bing.") || contains(r.Tld, "duckduckgo.")) &&
        contains(r.Query, "q="))
        return true;
    if (contains(r.Tld, "youtube.com") && contains(r.Query, "v="))
        return true;
    return contains(r.Tld, "yahoo.") && contains(r.Query, "p=");
}

// The result points into records, in the same order, so that vector must stay alive and unchanged
// for as long as the result is used.
std::vector<const SurfingRecord*> filterPersistentEvents(std::int64_t mask,
                                                         const std::vector<SurfingRecord>& records)
{
    std::vector<const SurfingRecord*> kept;
    kept.reserve(records.size());
    for (const auto& r : records) {
        if (shouldPreserveQuery(r)) {
            kept.push_back(&r);
            continue;
        }
        // Comes after the search test, so a search request survives while other requests of module
        // 2 are dropped even if the mask includes 2. CONNECT requests go on to the mask test.
        if (r.ModuleId == 2 && r.Message == "request" && r.Method != "CONNECT")
            continue;
        // ModuleId is tested as a bit: with mask 6, module 4 gives 4 and is kept, while module 1
        // gives 0 and is left out.
        if ((r.ModuleId & mask) != 0)
            kept.push_back(&r);
    }
    return kept;
}

// For mysql the text has the form user:password@protocol(host:port)/name?params. It contains the
// password, so it must not reach a log. An unknown backend gives an empty string.
std::string PersistentSource(const std::string& var, const PersistentConfig& config)
{
    if (config.Active == "mysql") {
        const auto& m = config.MySQL;
        std::string text = m.User + ":" + m.Password + "@" + m.Protocol + "(" + m.Host + ":" +
                           std::to_string(m.Port) + ")/" + m.Name;
        if (!m.Params.empty())
            text += "?" + m.Params;
        return text;
    }
    if (config.Active == "sqlite3")
        return var + "/db/monitor.sqlite";
    return "";
}

// modules_, connectionString_ and persistent_ are built from config_, not from the parameter,
// which has been moved from by then. Members are initialised in the order of their declaration, so
// config_ has to be declared ahead of them.
PersistentSink::PersistentSink(const std::string& var, PersistentConfig config, BatchQueue& input,
                               bool normalize_names, WaitGroup& finish, Acknowledge acknowledge)
    : config_(std::move(config)), input_(input), finish_(finish), acknowledge_(std::move(acknowledge)),
      modules_(config_.ReadModules()), connectionString_(PersistentSource(var, config_)),
      persistent_(std::make_unique<SqlPersistent>(config_.Active, connectionString_, normalize_names)),
      store_path_(config_.StorePath), store_query_(config_.StoreQuery)
{
    log().Info("Persistent sink created.");
}

// Destroying a thread that is still joinable would terminate the process, so the destructor waits
// for run to end.
PersistentSink::~PersistentSink()
{
    Join();
}

void PersistentSink::Start()
{
    log().Info("Starting persistent sink...");
    // Counted before the thread exists; otherwise run could call Done ahead of the matching Add.
    finish_.Add(1);
    thread_ = std::thread([this] { run(); });
    log().Info("Persistent sink started");
}

void PersistentSink::Join()
{
    if (thread_.joinable())
        thread_.join();
}

// Returns true when the batch is finished with, whether stored or deliberately dropped, and false
// when its files must stay for another try. Every failure inside the transaction ends in roll_back
// or disconnect before keep_on_disk, so no half-written batch is committed later.
bool PersistentSink::Handle(const Batch& batch)
{
    const auto count = batch.Records.size();
    // A failure that goes on is logged once; the event source reports the
    // files that wait for the store once a minute.
    const auto level = [&](common::LogLevel first) { return failing_ ? common::LogLevel::Debug : first; };
    auto keep_on_disk = [&] {
        if (!config_.Enable) {
            // A disabled store keeps nothing waiting for it.
            log().Log(level(common::LogLevel::Warning), "Dropping %d events", {common::LogArg(count)});
            // Set after the message, because level reads failing_: the first failure is logged as
            // a warning and the following ones at debug level.
            failing_ = true;
            return true;
        }
        log().Log(level(common::LogLevel::Warning),
                  "Could not store %d events; their event files stay for the next turn",
                  {common::LogArg(count)});
        failing_ = true;
        return false;
    };
    // The connection is opened by the first batch that needs it and then reused until disconnect
    // clears the flag.
    if (!connected_) {
        log().Info("Trying to connect to the database...");
        if (!persistent_->TryToConnect(failing_)) {
            // Without a backend nothing could ever store the batch; keeping
            // its files would only fill the folder.
            if (config_.Active != "sqlite3" && config_.Active != "mysql") {
                log().Warning("Dropping %d events", count);
                return true;
            }
            return keep_on_disk();
        }
        log().Info("Database connected");
        connected_ = true;
    }
    const auto start = std::chrono::steady_clock::now();
    auto disconnect = [&] {
        static_cast<void>(persistent_->Close()); // dropped after a failure already logged
        connected_ = false;
    };
    if (auto error = persistent_->Begin()) {
        log().Log(level(common::LogLevel::Error), "Could not start the persistent transaction, reason '%s'",
                  {common::LogArg(error)});
        disconnect();
        return keep_on_disk();
    }
    // If even the rollback fails, the state of the connection is unknown, so it is closed and the
    // next batch opens a new one.
    auto roll_back = [&] {
        if (auto error = persistent_->Rollback()) {
            log().Error("Could not rollback persistent transaction, reason '%s'", error);
            disconnect();
        }
    };

    // What the store holds of the batch's files already (a file read again
    // after a crash that came between a commit and the file's removal) is
    // skipped, and the rest recorded in the same transaction.
    struct Progress {
        // stored is the count read from the store and stays fixed; now moves forward as pieces of
        // the file are accepted. A difference between them at the end means that the progress must
        // be written.
        std::int64_t stored = 0;
        std::int64_t now = 0;
    };
    // The keys are views into batch.Files, which outlives this map. Pieces with the same name and
    // digest share one Progress, so the store is asked once per file.
    std::map<std::pair<std::string_view, std::string_view>, Progress> files;
    std::vector<std::int64_t> from(batch.Files.size());
    bool skipping = false;
    for (std::size_t p = 0; p < batch.Files.size(); ++p) {
        const auto& piece = batch.Files[p];
        const auto key = std::make_pair(std::string_view(piece.Name), std::string_view(piece.Digest));
        auto found = files.find(key);
        if (found == files.end()) {
            auto stored = persistent_->StoredEvents(piece.Name, piece.Digest);
            if (stored.error) {
                log().Error("Could not insert persistent transaction (files), reason '%s'", stored.error);
                roll_back();
                return keep_on_disk();
            }
            found = files.emplace(key, Progress{stored.value, stored.value}).first;
        }
        auto& file = found->second;
        const auto first = std::int64_t(piece.First), end = std::int64_t(piece.First + piece.Count);
        // Events before from[p] are stored; a piece after a gap (an earlier
        // piece was not stored) waits until the file is read again.
        from[p] = file.now < first ? end : std::max(file.now, first);
        skipping = skipping || from[p] > first;
        if (file.now >= first)
            file.now = std::max(file.now, end);
    }
    std::vector<SurfingRecord> fresh;
    // Records are copied only if some piece has events to leave out; the usual batch is used as it
    // is.
    if (skipping) {
        for (std::size_t p = 0; p < batch.Files.size(); ++p)
            for (std::size_t r = batch.Files[p].Begin; r < batch.Files[p].End; ++r)
                if (std::int64_t(batch.EventIndex[r]) >= from[p])
                    fresh.push_back(batch.Records[r]);
        log().Info("Skipping %d events stored before", count - fresh.size());
    }
    const auto& records_in = skipping ? fresh : batch.Records;

    // Gets the records before filtering, and also when the store is disabled, so users of events
    // that are dropped below are still recorded.
    if (auto error = persistent_->InsertUsers(records_in)) {
        log().Error("Could not insert persistent transaction (users), reason '%s'", error);
        roll_back();
        return keep_on_disk();
    }
    // These pointers lead into records_in, which is either fresh or the batch itself; both live
    // until the end of the method.
    const auto records = filterPersistentEvents(modules_, records_in);
    if (config_.Enable && !records.empty()) {
        const SqlPersistent::Extractor path =
            store_path_
                ? SqlPersistent::Extractor([](const SurfingRecord& r) { return sqldb::CutUtf8(r.Path, 254); })
                : SqlPersistent::Extractor([](const SurfingRecord&) { return std::string_view(); });
        const bool all_queries = store_query_;
        const SqlPersistent::Extractor query = [all_queries](const SurfingRecord& r) {
            if (all_queries || shouldPreserveQuery(r))
                return sqldb::CutUtf8(r.Query, 2048);
            return std::string_view();
        };
        if (auto error = persistent_->InsertRecords(records, path, query)) {
            log().Error("Could not insert persistent transaction, reason '%s'", error);
            roll_back();
            return keep_on_disk();
        }
    } else {
        log().Debug("Skipping all persistent events out of %d events.", count);
    }
    // Runs even if the filter kept nothing, since filtered events count as dealt with and must not
    // be read again. The last argument says whether the store already had a count for this file.
    for (const auto& [key, file] : files) {
        if (file.now == file.stored)
            continue;
        if (auto error = persistent_->RecordFile(key.first, key.second, file.now, file.stored > 0)) {
            log().Error("Could not insert persistent transaction (files), reason '%s'", error);
            roll_back();
            return keep_on_disk();
        }
    }
    if (auto error = persistent_->Commit()) {
        log().Log(level(common::LogLevel::Warning),
                  "Could not commit persistent transaction, reason '%s'. Closing the database connection and "
                  "trying to connect again.",
                  {common::LogArg(error)});
        // Closes instead of rolling back. Should the commit have taken effect after all,
        // StoredEvents will show it when the files are read again, and the events are skipped.
        disconnect();
        return keep_on_disk();
    }
    // Cleared only after a commit, so the next failure is logged at its full level again.
    failing_ = false;
    log().Debug("Persistent transaction: wrote %d records in %s",
                config_.Enable ? records.size() : std::size_t(0), since(start));
    return true;
}

void PersistentSink::run()
{
    while (auto batch = input_.Receive()) {
        const bool stored = Handle(**batch);
        if (acknowledge_)
            acknowledge_(**batch, stored);
    }
    if (connected_)
        static_cast<void>(persistent_->Close()); // every batch was stored or kept on disk
    connected_ = false;
    // Signalled after the connection is closed, so whoever waits on finish_ finds the database
    // released.
    finish_.Done();
    log().Info("Persisted sink stopped");
}

std::unique_ptr<PersistentSink> NewPersistentSink(const std::string& var, const PersistentConfig& config,
                                                  BatchQueue& input, bool normalize_names, WaitGroup& finish,
                                                  Acknowledge acknowledge)
{
    return std::make_unique<PersistentSink>(var, config, input, normalize_names, finish,
                                            std::move(acknowledge));
}

// A file that cannot be examined gives no warning. Only the read bit for others counts: mode 0644
// warns, 0640 does not.
void WarnIfReadableByOthers(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
        log().Warning("The file '%s' holds the database password and can be read by every account; make it "
                      "readable by the product account only (chmod o-r)",
                      path);
}

} // namespace monitoring
