/*
 * Answers whether URLs are on the subscribed threat lists, mostly from a local table of hash
 * prefixes and otherwise by asking the service. New loads the saved table and starts a thread that
 * runs update() whenever next_update_ falls due. A lookup hashes a URL's expressions, searches the
 * table under db_lock_, then the answer caches under cache_lock_, and sends the remaining prefixes
 * to the service. update_lock_ guards the schedule and the last update error, which Status
 * reports. These three locks are taken one after another, not nested, and none is held during a
 * request.
 */
#include "safebrowsing/browser.h"

#include "common/files.h"
#include "common/json.h"
#include "lookupd/https_client.h"
#include "safebrowsing/url.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

namespace safebrowsing {

namespace {

using steady = std::chrono::steady_clock;

// Combined entry count of both caches above which a lookup drops expired entries. It is no hard
// cap, since unexpired entries stay.
constexpr std::size_t cache_sweep_size = 4096;

const std::vector<ThreatDescriptor>& default_lists()
{
    static const std::vector<ThreatDescriptor> lists{{1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
    return lists;
}

// Each level of the body is type-checked before it is read, so a body that is not JSON still
// yields the status. Status 403 with {"error":{"message":"denied"}} ends in "code: 403: denied".
common::Error service_error(long status, const std::string& body)
{
    std::string text = "safebrowsing: unexpected server response code: " + std::to_string(status);
    auto document = common::ParseJson(body);
    if (!document.error && document.value.is_object() && document.value.contains("error") &&
        document.value["error"].is_object() && document.value["error"].contains("message") &&
        document.value["error"]["message"].is_string())
        text += ": " + document.value["error"]["message"].get<std::string>();
    return common::Error(text);
}

Transport https_transport(const Config& config)
{
    // The settings are captured by copy, because New moves the config away after building this
    // transport.
    return [server = config.ServerURL, key = config.APIKey, timeout = config.RequestTimeout](
               const std::string& method, const std::string& body) -> common::Result<std::string> {
        lookupd::HttpsRequest request;
        request.method = "POST";
        request.url = server + "/" + method;
        request.headers = {{"X-Goog-Api-Key", key}, {"Content-Type", "application/json"}};
        request.body = body;
        request.timeout_seconds = static_cast<long>(timeout.count());
        auto answer = lookupd::Send(request);
        if (answer.error)
            return {{}, answer.error};
        // Any status but 200 is an error, other 2xx codes included.
        if (answer.value.status != 200)
            return {{}, service_error(answer.value.status, answer.value.body)};
        return std::move(answer.value.body);
    };
}

// A duration member of an answer, or `fallback` when it is absent or bad.
std::chrono::nanoseconds duration_of(const common::Json& answer, const char* key,
                                     std::chrono::nanoseconds fallback)
{
    const auto found = answer.find(key);
    if (found == answer.end() || !found->is_string())
        return fallback;
    auto parsed = ParseDuration(found->get<std::string>());
    return parsed.error ? fallback : parsed.value;
}

} // namespace

// Works in integers, so no fraction is lost to rounding. "593.440s" gives seconds 593 and nanos
// 440 after three digits; six more multiplications by ten make that 440000000.
common::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text)
{
    const common::Error bad("safebrowsing: malformed duration \"" + text + "\"");
    if (text.size() < 2 || text.back() != 's')
        return {{}, bad};
    std::int64_t seconds = 0, nanos = 0;
    std::size_t i = 0;
    const std::size_t end = text.size() - 1;
    for (; i < end && text[i] != '.'; ++i) {
        if (text[i] < '0' || text[i] > '9' || seconds > 315'360'000'000)
            return {{}, bad};
        seconds = seconds * 10 + (text[i] - '0');
    }
    // A digit is required before the point: ".5s" is refused, while "5.s" passes as five seconds.
    if (i == 0)
        return {{}, bad};
    if (i < end) {
        int digits = 0;
        for (++i; i < end; ++i, ++digits) {
            // Nanoseconds hold nine decimal places, so a tenth digit is refused rather than cut
            // off.
            if (text[i] < '0' || text[i] > '9' || digits >= 9)
                return {{}, bad};
            nanos = nanos * 10 + (text[i] - '0');
        }
        for (; digits < 9; ++digits)
            nanos *= 10;
    }
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

Browser::Browser(Config config) : config_(std::move(config)) {}

// The order matters: settings are completed first, then the database is loaded, and the thread
// starts last because it uses all of them. A missing or damaged database file is no error; the
// client then starts with empty lists, and lookups fail until an update succeeds.
common::Result<std::unique_ptr<Browser>> Browser::New(Config config)
{
    if (config.APIKey.empty())
        return {nullptr, common::Error("safebrowsing: no API key")};
    if (config.DBPath.empty())
        return {nullptr, common::Error("safebrowsing: no database path")};
    if (config.ThreatLists.empty())
        config.ThreatLists = default_lists();
    if (!config.Send)
        config.Send = https_transport(config);
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<Browser> browser(new Browser(std::move(config)));
    // Refers to the heap object itself, so the thread's captured reference stays valid when the
    // unique_ptr is moved to the caller.
    auto& self = *browser;

    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(self.config_.DBPath).parent_path(), ignored);
    auto text = common::ReadWholeFile(self.config_.DBPath);
    if (!text.error) {
        auto loaded = Database::Parse(text.value);
        if (loaded.error) {
            self.log("Cannot load the database " + self.config_.DBPath + ": " + loaded.error.message() +
                     "; starting from empty lists");
        } else {
            self.db_ = std::move(loaded.value);
            // Provisional: the loop after Subscribe takes it back if any subscribed list has no
            // state.
            self.ready_ = true;
            self.log("Loaded the database " + self.config_.DBPath);
        }
    }
    self.db_.Subscribe(self.config_.ThreatLists);
    // A subscribed list that was not in the file knows nothing yet.
    for (const auto& [list, data] : self.db_.Lists())
        if (data.state.empty())
            self.ready_ = false;
    // Due at once, so the first update starts without delay even when the file loaded. Set before
    // the thread exists, hence without update_lock_.
    self.next_update_ = std::chrono::system_clock::now();
    self.updater_ = std::thread([&self] { self.update_loop(); });
    return {std::move(browser), {}};
}

// The thread uses the members, so it must be joined before they are destroyed; destroying a
// joinable std::thread would also end the process.
Browser::~Browser()
{
    Close();
}

// Waits for an update in progress, including its request, so it can take as long as the transport
// does. A later call finds nothing to join and returns.
void Browser::Close()
{
    {
        // Setting the flag under the lock keeps it from slipping between the loop's check and its
        // wait, where the notification would be lost.
        std::lock_guard lock(update_lock_);
        closed_ = true;
    }
    wake_.notify_all();
    if (updater_.joinable())
        updater_.join();
}

// Runs the callback on the calling thread, at times with update_lock_ held, so the callback must
// not call Status, Close or UpdateNow.
void Browser::log(const std::string& line) const
{
    if (config_.Log)
        config_.Log(line);
}

common::Json Browser::client_info() const
{
    return {{"clientId", config_.ClientID}, {"clientVersion", config_.ClientVersion}};
}

void Browser::update_loop()
{
    std::unique_lock lock(update_lock_);
    while (!closed_) {
        // Returns true when the client is closed and false when the update is due; spurious
        // wakeups go back to waiting.
        if (wake_.wait_until(lock, next_update_, [this] { return closed_.load(); }))
            break;
        // update() takes update_lock_ itself and the mutex is not recursive. Unlocking also lets
        // Status and Close proceed during the request.
        lock.unlock();
        // A failed update is logged by update() and tried again at the next turn.
        static_cast<void>(update());
        lock.lock();
    }
}

common::Error Browser::UpdateNow()
{
    return update();
}

// Sends each list's state, applies the answer to a copy, swaps the copy in, saves it and sets the
// next turn. An error does not always mean the old lists are still in use: one from applying or
// saving comes back after the swap.
common::Error Browser::update()
{
    // Held for the whole run because db_ is copied, changed and put back under separate locks; a
    // second run in between would have its changes overwritten.
    std::lock_guard running(update_run_lock_);
    common::Json lists = common::Json::array();
    {
        std::shared_lock lock(db_lock_);
        for (const auto& [list, data] : db_.Lists())
            lists.push_back({{"threatType", ThreatTypeName(list.ThreatType)},
                             {"platformType", PlatformTypeName(list.PlatformType)},
                             {"threatEntryType", ThreatEntryTypeName(list.ThreatEntryType)},
                             {"state", Base64Encode(data.state)},
                             {"constraints", {{"supportedCompressions", {"RAW"}}}}});
    }
    const common::Json request{{"client", client_info()}, {"listUpdateRequests", lists}};
    auto answer = config_.Send("threatListUpdates:fetch", request.dump());
    common::Result<common::Json> document;
    if (!answer.error) {
        document = common::ParseJson(answer.value);
        if (!document.error &&
            (!document.value.is_object() || !document.value.contains("listUpdateResponses") ||
             !document.value["listUpdateResponses"].is_array()))
            document.error = common::Error("safebrowsing: malformed list update answer");
    }
    const auto failure = answer.error ? answer.error : document.error;
    // A failed request or malformed answer leaves db_ and ready_ untouched, so lookups go on with
    // the lists they had.
    if (failure) {
        std::lock_guard lock(update_lock_);
        // Back off: 15 minutes doubling with each failure, spread, at most a day.
        ++failures_;
        static thread_local std::mt19937 spread{std::random_device{}()};
        const double factor = 1.0 + std::uniform_real_distribution<double>(0, 1)(spread);
        // The first failure waits 15 to 30 minutes, the third 60 to 120. From the eighth on, 900 s
        // times 128 already exceeds a day, so the cap decides; limiting the shift to 8 keeps it
        // from overflowing.
        const auto wait =
            std::min<double>(15.0 * 60 * (1 << std::min(failures_ - 1, 8)) * factor, 24.0 * 3600);
        next_update_ = std::chrono::system_clock::now() + std::chrono::seconds(static_cast<long>(wait));
        update_error_ = common::Error("safebrowsing: list update failed: " + failure.message());
        log(update_error_.message());
        return update_error_;
    }

    // Working on a copy lets lookups continue meanwhile and keeps them from seeing some lists
    // updated and others not.
    Database next;
    {
        std::shared_lock lock(db_lock_);
        next = db_;
    }
    // One bad response does not stop the others from being applied; the first error is the one
    // reported.
    common::Error first;
    for (const auto& response : document.value["listUpdateResponses"])
        if (auto error = next.Apply(response); error && !first)
            first = error;
    if (first)
        log(first.message());
    // Must come before next is moved from.
    const auto serialized = next.Serialize();
    {
        std::unique_lock lock(db_lock_);
        db_ = std::move(next);
        ready_ = true;
    }
    // A failed save does not undo the update: the new lists stay in use in memory.
    auto saved = common::WriteFileAtomically(config_.DBPath, serialized, false);
    if (saved)
        log("Cannot save the database: " + saved.message());

    std::lock_guard lock(update_lock_);
    // Responses that fail to apply do not trigger the back-off; they keep the normal schedule.
    failures_ = 0;
    const auto wait = duration_of(document.value, "minimumWaitDuration", config_.UpdatePeriod);
    next_update_ = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::seconds>(wait) +
                   (wait % std::chrono::seconds(1));
    // An apply error takes precedence over a save error, which is then found only in the log.
    update_error_ = first ? first : saved;
    log("Lists updated; next update in " + std::to_string(wait.count() / 1000000) + " ms");
    return update_error_;
}

std::pair<Stats, common::Error> Browser::Status() const
{
    Stats stats;
    stats.QueriesByDatabase = by_database_;
    stats.QueriesByCache = by_cache_;
    stats.QueriesByAPI = by_api_;
    stats.QueriesFail = failed_;
    common::Error error;
    {
        std::lock_guard lock(update_lock_);
        const auto now = std::chrono::system_clock::now();
        // The lag stays zero until the due time passes, then grows until the running update sets a
        // new one: due at 12:00 and read at 12:05 gives five minutes.
        if (now > next_update_)
            stats.DatabaseUpdateLag = now - next_update_;
        error = update_error_;
    }
    std::shared_lock lock(db_lock_);
    // The last update's error says more than "not ready", so it wins when both hold.
    if (!error && !ready_)
        error = common::Error("safebrowsing: the database is not ready yet");
    return {stats, error};
}

// The first URL that fails discards the results before it, so a caller cannot mistake an unchecked
// URL for one without matches.
common::Result<std::vector<std::vector<URLThreat>>> Browser::LookupURLs(const std::vector<std::string>& urls)
{
    std::vector<std::vector<URLThreat>> out;
    for (const auto& url : urls) {
        auto threats = lookup(url);
        if (threats.error)
            return {{}, threats.error};
        out.push_back(std::move(threats.value));
    }
    return out;
}

// Goes from cheapest to dearest: local prefixes, cached answers, then the service. Each return
// adds to exactly one of the four counters.
common::Result<std::vector<URLThreat>> Browser::lookup(const std::string& url)
{
    auto fail = [this](common::Error error) -> common::Result<std::vector<URLThreat>> {
        ++failed_;
        return {{}, std::move(error)};
    };
    auto canonical = Canonicalize(url);
    if (canonical.error)
        return fail(canonical.error);
    struct Candidate {
        std::string pattern;
        std::string hash;
        std::vector<Database::Hit> hits;
    };
    std::vector<Candidate> candidates;
    std::vector<Database::Hit> hits;
    {
        // Held from the readiness check to the last expression, so all of them are tested against
        // the same lists. Being shared, it lets lookups run side by side.
        std::shared_lock lock(db_lock_);
        if (closed_)
            return fail(common::Error("safebrowsing: the client is closed"));
        if (!ready_)
            return fail(common::Error("safebrowsing: the database is not ready yet"));
        for (auto& pattern : Expressions(canonical.value)) {
            auto hash = Sha256(pattern);
            hits.clear();
            db_.Lookup(hash, hits);
            if (!hits.empty())
                candidates.push_back({std::move(pattern), std::move(hash), hits});
        }
    }
    // A full hash on a list has its prefix in the table, so no hit means no match and nothing is
    // sent.
    if (candidates.empty()) {
        ++by_database_;
        return std::vector<URLThreat>{};
    }

    // Matches the full-hash caches decide; prefixes they do not cover are
    // `open`. After an answer of the service, an open prefix is safe.
    auto resolve = [&](std::vector<URLThreat>& threats, std::set<std::string>& open) {
        // Reads both caches, so the caller must hold cache_lock_.
        const auto now = steady::now();
        for (const auto& candidate : candidates) {
            const auto positive = positive_.find(candidate.hash);
            for (const auto& hit : candidate.hits) {
                bool listed = false, known = false;
                if (positive != positive_.end())
                    for (const auto& entry : positive->second)
                        if (entry.list == hit.list && entry.expires > now)
                            listed = known = true;
                // The positive entry is tried first because a prefix the service was asked about
                // gets a negative entry even if one of its hashes matched. A current match must
                // win over that.
                if (!known) {
                    const auto negative = negative_.find(hit.prefix);
                    known = negative != negative_.end() && negative->second > now;
                }
                // Two prefixes of different length from one list can begin the same hash; the pair
                // is still reported once.
                if (listed && std::none_of(threats.begin(), threats.end(), [&](const URLThreat& t) {
                        return t.Pattern == candidate.pattern && t.Threat == hit.list;
                    }))
                    threats.push_back({candidate.pattern, hit.list});
                if (!known)
                    open.insert(hit.prefix);
            }
        }
    };
    std::vector<URLThreat> threats;
    std::set<std::string> open;
    {
        std::lock_guard lock(cache_lock_);
        resolve(threats, open);
        // A single open prefix sends the whole lookup on to the service, even if other matches are
        // already known.
        if (open.empty()) {
            ++by_cache_;
            return threats;
        }
        // Fails instead of returning the matches known so far, which could be incomplete. URLs
        // settled by the table or the caches are not affected by this wait.
        if (steady::now() < find_not_before_)
            return fail(
                common::Error("safebrowsing: full-hash requests wait for the service's minimum wait"));
    }

    // Sets drop repeats: the three default lists give three threat types but one platform and one
    // entry type.
    std::set<std::string> types, platforms, entries;
    common::Json states = common::Json::array();
    {
        std::shared_lock lock(db_lock_);
        for (const auto& [list, data] : db_.Lists()) {
            types.insert(ThreatTypeName(list.ThreatType));
            platforms.insert(PlatformTypeName(list.PlatformType));
            entries.insert(ThreatEntryTypeName(list.ThreatEntryType));
            states.push_back(Base64Encode(data.state));
        }
    }
    common::Json wanted = common::Json::array();
    // The service receives the hash prefixes, not the URL or its full hashes.
    for (const auto& prefix : open)
        wanted.push_back({{"hash", Base64Encode(prefix)}});
    const common::Json request{{"client", client_info()},
                               {"clientStates", states},
                               {"threatInfo",
                                {{"threatTypes", types},
                                 {"platformTypes", platforms},
                                 {"threatEntryTypes", entries},
                                 {"threatEntries", wanted}}}};
    // No lock is held while the service answers.
    auto answer = config_.Send("fullHashes:find", request.dump());
    if (answer.error)
        return fail(answer.error);
    auto document = common::ParseJson(answer.value);
    if (document.error || !document.value.is_object())
        return fail(common::Error("safebrowsing: malformed full-hash answer"));
    // at() and get() throw on a missing or mistyped member, which the handler turns into an
    // ordinary lookup error.
    try {
        std::lock_guard lock(cache_lock_);
        const auto now = steady::now();
        if (positive_.size() + negative_.size() > cache_sweep_size) {
            std::erase_if(negative_, [&](const auto& item) { return item.second <= now; });
            for (auto item = positive_.begin(); item != positive_.end();) {
                std::erase_if(item->second, [&](const Positive& p) { return p.expires <= now; });
                // erase returns the following item, so the loop header has no increment.
                item = item->second.empty() ? positive_.erase(item) : std::next(item);
            }
        }
        if (const auto matches = document.value.find("matches"); matches != document.value.end())
            for (const auto& match : *matches) {
                auto full = Base64Decode(match.at("threat").at("hash").get<std::string>());
                if (full.error)
                    return fail(full.error);
                const ThreatDescriptor list{ThreatTypeValue(match.value("threatType", "")),
                                            PlatformTypeValue(match.value("platformType", "")),
                                            ThreatEntryTypeValue(match.value("threatEntryType", ""))};
                auto& entries_of = positive_[full.value];
                // Keeps one entry per list under a full hash: a newer answer replaces the old
                // expiry, and other lists' entries remain.
                std::erase_if(entries_of, [&](const Positive& p) { return p.list == list; });
                entries_of.push_back({list, now + std::chrono::duration_cast<steady::duration>(duration_of(
                                                      match, "cacheDuration", std::chrono::nanoseconds(0)))});
            }
        const auto negative =
            duration_of(document.value, "negativeCacheDuration", std::chrono::nanoseconds(0));
        // Written after all matches have parsed, so a malformed answer cannot leave an asked
        // prefix recorded as having none.
        for (const auto& prefix : open)
            negative_[prefix] = now + std::chrono::duration_cast<steady::duration>(negative);
        // Applies to later lookups of any URL. Without the member the time is now, which means no
        // wait.
        find_not_before_ = now + std::chrono::duration_cast<steady::duration>(duration_of(
                                     document.value, "minimumWaitDuration", std::chrono::nanoseconds(0)));
        // The result is rebuilt from the candidates' own hashes. A returned match that merely
        // shares a prefix with this URL is cached but not reported.
        threats.clear();
        open.clear();
        // Entries that expire at once (no cache duration) still answer this lookup.
        for (const auto& candidate : candidates)
            if (const auto positive = positive_.find(candidate.hash); positive != positive_.end())
                for (const auto& hit : candidate.hits)
                    for (const auto& entry : positive->second)
                        if (entry.list == hit.list &&
                            std::none_of(threats.begin(), threats.end(), [&](const URLThreat& t) {
                                return t.Pattern == candidate.pattern && t.Threat == hit.list;
                            }))
                            threats.push_back({candidate.pattern, hit.list});
    } catch (const common::Json::exception& fault) {
        return fail(common::Error(std::string("safebrowsing: malformed full-hash answer: ") + fault.what()));
    }
    ++by_api_;
    return threats;
}

} // namespace safebrowsing
