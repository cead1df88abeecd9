/*
 * Keeps a limited number of recent events in an in-memory database. Start opens the store and
 * launches a thread whose loop feeds batches to Handle, which filters them, writes them in one
 * transaction and then purges the table down to the limit. The store is shared, so each use of it
 * holds realtime_.Mutex. A batch that fails is logged as lost and not tried again. The thread ends
 * with the queue, and Join waits for that.
 */
#include "monitoring/realtime.h"

#include "common/logging.h"
#include "elapsed.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

std::string lower(std::string text)
{
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // can have for non-ASCII bytes.
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An error that tolerance accepts is expected in operation and goes to the debug log only.
void printError(const char* format, const common::Error& error, bool (*tolerance)(const common::Error&))
{
    if (tolerance(error))
        log().Debug(format, error);
    else
        log().Error(format, error);
}

} // namespace

bool isDiskFull(const common::Error& error)
{
    return lower(error.message()).find("disk is full") != std::string::npos;
}
// SQLite may already have rolled back by itself after some errors, a full disk among them; a later
// Rollback then fails with this text, which Handle treats as harmless.
bool notActive(const common::Error& error)
{
    return lower(error.message()).find("no transaction is active") != std::string::npos;
}

InMemorySink::InMemorySink(SqlRealtime& store, RealTimeConfig config, BatchQueue& input, WaitGroup& finish)
    : realtime_(store), config_(std::move(config)), input_(input), finish_(finish),
      modules_(config_.ReadModules())
{
    log().Info("In memory sink created");
}

InMemorySink::~InMemorySink()
{
    Join();
}

std::int64_t InMemorySink::Limit() const
{
    // Without a limit the table would grow for as long as the process runs.
    return config_.CountLimit > 0 ? config_.CountLimit : default_realtime_limit;
}

// The store is opened on the caller's thread, so a failure is returned before finish_ is raised or
// a thread exists, and there is nothing to undo.
common::Error InMemorySink::Start()
{
    log().Info("Starting in memory sink...");
    {
        std::lock_guard lock(realtime_.Mutex);
        if (auto error = realtime_.Open())
            return error;
    }
    log().Info("In memory database opened");
    finish_.Add(1);
    thread_ = std::thread([this] { run(); });
    log().Info("In memory sink started");
    return {};
}

void InMemorySink::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void InMemorySink::Handle(const Batch& batch, bool store_path, bool store_query)
{
    if (!config_.Enable)
        return;
    auto records = FilterEvents(modules_, batch.Records);
    if (records.empty()) {
        log().Debug("Skipping all in memory events out of %d events.", batch.Records.size());
        return;
    }
    const auto limit = Limit();
    // With a limit of 1000 and 1500 records, the 500 oldest are removed before the insert. The
    // stable sort keeps records with equal timestamps in order of arrival.
    if (std::int64_t(records.size()) > limit) {
        std::stable_sort(records.begin(), records.end(), [](const SurfingRecord* a, const SurfingRecord* b) {
            return a->Timestamp < b->Timestamp;
        });
        records.erase(records.begin(), records.end() - limit);
    }
    SqlRealtime::Extractors extractors;
    if (store_path) {
        extractors.path = [](const SurfingRecord& r) { return r.Path; };
        extractors.ref_path = [](const SurfingRecord& r) { return r.Ref_path; };
    }
    if (store_query)
        extractors.query = [](const SurfingRecord& r) { return r.Query; };

    auto start = std::chrono::steady_clock::now();
    {
        // A unique_lock, so that the error paths can release the store before they write to the
        // log.
        std::unique_lock lock(realtime_.Mutex);
        if (auto error = realtime_.Begin()) {
            lock.unlock();
            printError("Cannot start in memory transaction: '%s'", error, isDiskFull);
            log().Warning("Lost %d in memory events", records.size());
            return;
        }
        // Rolls back while the lock is still held, then unlocks. It must therefore run at most
        // once, and the caller has to return right after it.
        auto fail = [&](const char* format, const common::Error& error) {
            auto rollback = realtime_.Rollback();
            lock.unlock();
            printError(format, error, isDiskFull);
            if (rollback)
                printError("Cannot rollback in memory transaction: '%s'", rollback, notActive);
            log().Warning("Lost %d in memory events", records.size());
        };
        if (auto error = realtime_.InsertRecords(records, extractors)) {
            fail("Cannot insert in memory transaction: '%s'", error);
            return;
        }
        if (auto error = realtime_.Commit()) {
            fail("Cannot commit in memory transaction: '%s'", error);
            return;
        }
    }
    log().Debug("In memory transaction: wrote %d records in %s", records.size(), since(start));

    start = std::chrono::steady_clock::now();
    common::Error purged;
    {
        // Locked separately from the insert, so others can use the store in between and may
        // briefly see more rows than the limit.
        std::lock_guard lock(realtime_.Mutex);
        purged = realtime_.PurgeCount(limit);
    }
    if (purged)
        log().Error("Purging by count failed %s", purged);
    log().Debug("Purging by count took %s", since(start));
}

void InMemorySink::run()
{
    log().Info("Running in memory sink loop");
    const bool store_path = config_.StorePath;
    const bool store_query = config_.StoreQuery;
    while (auto batch = input_.Receive())
        Handle(**batch, store_path, store_query);
    {
        std::lock_guard lock(realtime_.Mutex);
        static_cast<void>(realtime_.Close()); // an in-memory store: nothing is lost
    }
    // Comes after Close, so a waiter on finish_ finds the store closed.
    finish_.Done();
    log().Info("In memory sink stopped");
}

std::unique_ptr<InMemorySink> NewInMemorySink(SqlRealtime& store, const RealTimeConfig& config,
                                              BatchQueue& input, WaitGroup& finish)
{
    return std::make_unique<InMemorySink>(store, config, input, finish);
}

} // namespace monitoring
