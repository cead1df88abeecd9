/*
 * Turns the Squid events of a period into report files and hourly figures. The name tables are
 * loaded first and handed to the two save methods, which read rows sorted by id, gather them into
 * groups while reading, and write a group out as soon as the id changes. Each group gets a folder
 * named after its id with a `detailed` file in it, and a summary list goes into the output folder
 * at the end. The hourly figures are grouped by the database and returned as a list. A row that
 * cannot be read, or a result that breaks off, ends the method with an error.
 */
#include "providers/squid.h"

#include "common/files.h"
#include "common/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace reporting {

namespace {

// "{{DIV}}" is integer division: MySQL's "/" gives decimals.
const QueryMap& squid_queries()
{
    // Time bounds are in seconds and both ends count. The ORDER BY of "domainUrlPerUser" and
    // "usersForTopDomains" is a condition of the save methods, which start a new group whenever an
    // id changes. The modulo sign is doubled because the text goes through a printf-style fill.
    // With integer division, timestamp 95400 falls in day 1 (95400 / 86400) and hour 2 (9000 /
    // 3600).
    static const QueryMap table = {
        {"deniedId", "SELECT monitor_resultcode.id FROM monitor_resultcode WHERE value like 'TCP_DENIED'"},
        {"userList", "SELECT monitor_username.id, monitor_username.value FROM monitor_username ORDER BY id"},
        {"domainList", "SELECT monitor_host.id, monitor_host.value FROM monitor_host ORDER BY id"},
        {"domainUrlPerUser", "SELECT user_name_id, tld_id, size, timestamp, duration FROM "
                             "squid_monitor_event WHERE timestamp >= %d "
                             "and timestamp <= %d {{EVENT_FILTER}} ORDER BY user_name_id, tld_id"},
        {"usersForTopDomains",
         "SELECT squid_monitor_event.tld_id as id, squid_monitor_event.user_name_id, "
         "SUM(squid_monitor_event.size) as size, SUM(squid_monitor_event.duration) as duration FROM (SELECT "
         "tld_id as id, SUM(size) as size FROM squid_monitor_event WHERE timestamp >= %d and timestamp <= %d "
         "{{EVENT_FILTER}} GROUP BY squid_monitor_event.tld_id ORDER BY size DESC LIMIT {{LMT}}) topDomains "
         "JOIN squid_monitor_event ON squid_monitor_event.tld_id = topDomains.id WHERE "
         "squid_monitor_event.timestamp >= %d and squid_monitor_event.timestamp <= %d and tld_id "
         "{{EVENT_FILTER}} GROUP BY squid_monitor_event.tld_id, user_name_id ORDER BY "
         "squid_monitor_event.tld_id, user_name_id"},
        {"bandwidthInfo",
         "SELECT timestamp{{DIV}}86400 as day, (timestamp%%86400){{DIV}}3600 as hour, SUM(duration) as "
         "duration, "
         "SUM(size) as size, COUNT(DISTINCT tld_id) as domains, COUNT(DISTINCT user_name_id) as users FROM "
         "squid_monitor_event WHERE timestamp >= %d and timestamp <= %d {{EVENT_FILTER}} GROUP BY "
         "timestamp{{DIV}}86400, (timestamp%%86400){{DIV}}3600"},
    };
    return table;
}

// A name the table lacks, or an empty one, is written as "-": the group
// still goes out under its id, in its own place.
std::string name_of(const NameTable& names, std::int64_t id)
{
    const auto found = names.find(id);
    return found == names.end() || found->second.empty() ? std::string("-") : found->second;
}

// One `detailed` file open at a time, closed on every path.
class DetailedFile {
public:
    ~DetailedFile() { close(); }

    // Switches to the `detailed` file of another folder. The file open before is closed first, so
    // whatever belongs in it has to be written before this call.
    common::Error open(const std::string& folder)
    {
        close();
        const std::string path = folder + "/detailed";
        // JSON-lines files of the Squid reports: 0644 like every report file.
        auto fd = common::OpenForWriting(path, 0644, false);
        if (fd.error) {
            reportLog().Critical("Cannot create file '%s'", fd.error);
            return fd.error;
        }
        // On success the stream owns the descriptor, and fclose releases both. On failure the
        // descriptor is still ours and must be closed by hand, after the error is built, since
        // close may change errno.
        file_ = ::fdopen(fd.value, "w");
        if (file_ == nullptr) {
            common::Error error = common::SystemError("fdopen", path, errno);
            ::close(fd.value);
            reportLog().Critical("Cannot create file '%s'", error);
            return error;
        }
        return {};
    }

    // Does nothing when no file is open, so an explicit call followed by the destructor is fine.
    // The pointer is cleared even when fclose fails, because the stream may not be used again
    // after that call.
    void close()
    {
        if (file_ != nullptr && std::fclose(file_) != 0)
            reportLog().Error("Cannot close a detailed file, '%s'", std::string(std::strerror(errno)));
        file_ = nullptr;
    }

    // Writes one JSON object that pairs a group's totals with the rows behind them; without an
    // open file the call is ignored.
    template <typename Domain, typename Records>
    void line(const Domain& domain, const Records& records)
    {
        if (file_ == nullptr)
            return;
        common::Json object = common::Json::object();
        object["domain"] = common::EncodeJson(domain);
        object["records"] = common::EncodeJson(records);
        // dumpObject logs its own failures; the report goes on.
        (void)dumpObjectJson(file_, object);
    }

private:
    // Null while no file is open.
    std::FILE* file_ = nullptr;
};

// The folder is named by the decimal id and not by the user or domain name, so the characters of a
// name play no part in the path.
common::Result<std::string> make_folder(const std::string& parent, std::int64_t id)
{
    auto folder = common::MakeDirectoryIfNotExists(parent, std::to_string(id));
    if (folder.error)
        reportLog().Critical("Cannot create directory '%s', '%s'", folder.value, folder.error);
    return folder;
}

// Counts calendar days in UTC from the day of `start`, not spans of 24 hours. With start 867600
// (day 10, 01:00) and timestamp 950400 (day 11, 00:00) the result is 11 - 10 = 1, while dividing
// the difference, 82800 / 86400, would give 0.
std::int64_t day_index(std::int64_t timestamp, std::int64_t start)
{
    return timestamp / 86400 - start / 86400;
}

} // namespace

// Fills in the division token according to the connected database, so it must run before any query
// with the token is used. Without a connection the plain "/" is taken. The search resumes at the
// place just replaced, which ends because neither replacement contains the token; 7 is the token's
// length.
squidActivityDataProvider::squidActivityDataProvider(const BaseReporter& reporter, std::int64_t limit,
                                                     const std::string& filter)
    : ProviderBase(reporter, squid_queries(), limit, filter), startSeconds(reporter.startDate.Time.Seconds),
      endSeconds(reporter.endDate.Time.Seconds)
{
    const bool mysql = db && db->Kind() == sqldb::Driver::Mysql;
    for (auto& [name, sql] : queries)
        for (auto at = sql.find("{{DIV}}"); at != std::string::npos; at = sql.find("{{DIV}}", at))
            sql.replace(at, 7, mysql ? " DIV " : "/");
}

// Reads to the end of the result: with several rows the last id wins, and with none the answer is
// -1 without an error. Callers therefore have to treat -1 as "no such result code".
common::Result<std::int64_t> squidActivityDataProvider::denyId() const
{
    std::int64_t id = -1;
    auto rows = run("deniedId", {}, "Error loading deny id '%s'");
    if (rows.error)
        return {-1, rows.error};
    // `first` tells a query that failed before giving a row from one that broke off later; it
    // selects the message here and in the other read loops.
    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            reportLog().Error(first ? "Error loading deny id '%s'" : "Error after loading deny id '%s'",
                              more.error);
            return {first ? -1 : id, more.error};
        }
        if (!more.value)
            return id;
        auto read = rows.value->Int(0);
        if (read.error) {
            reportLog().Error("Error during loading deny id '%s'", read.error);
            return {id, read.error};
        }
        id = read.value;
    }
}

namespace {

// Reads an id and name query into a table. It is all or nothing: an error on any row gives back an
// empty table with that error, so names already read are not passed off as the full list. If an id
// came twice, the later name would replace the earlier one.
common::Result<NameTable> load_names(const squidActivityDataProvider& provider, const char* query,
                                     const LoadMessages& messages)
{
    auto rows = provider.run(query, {}, messages.query);
    if (rows.error)
        return {{}, rows.error};
    NameTable names;
    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            reportLog().Error(first ? messages.query : messages.after, more.error);
            return {{}, more.error};
        }
        if (!more.value)
            return names;
        std::int64_t id = 0;
        std::string value;
        // Each further column is read only while there is no error, so the first failure is the
        // one logged and returned.
        common::Error error = readInto(rows.value->Int(0), id);
        if (!error)
            error = readInto(rows.value->Name(1), value);
        if (error) {
            reportLog().Error(messages.row, error);
            return {{}, error};
        }
        names[id] = std::move(value);
    }
}

} // namespace

common::Result<NameTable> squidActivityDataProvider::loadUsers() const
{
    auto users = load_names(*this, "userList",
                            {"Error loading user list '%s'", "Error during loading user list '%s'",
                             "Error after loading user list '%s'"});
    if (!users.error)
        reportLog().Info("Users were read");
    return users;
}

common::Result<NameTable> squidActivityDataProvider::loadDomains() const
{
    return load_names(*this, "domainList",
                      {"Error loading domain list '%s'", "Error during loading domain list '%s'",
                       "Error after loading domain list '%s'"});
}

// Writes, for each user, a `detailed` file with one line per domain and a `user` summary, then the
// `users` list for all of them. Only the current user's current domain is held with its rows,
// which keeps memory bounded by the largest such group plus the summaries. An error return leaves
// the files of earlier users in place but writes no `users` list.
common::Error squidActivityDataProvider::saveDomainUrlPerUser(const NameTable& users,
                                                              const NameTable& domains,
                                                              const std::string& outputDir) const
{
    reportLog().Info("Number of users '%d'", users.size());
    reportLog().Info("Number of domains '%d'", domains.size());
    auto rows =
        run("domainUrlPerUser", {startSeconds, endSeconds}, "Error loading domain url per user list '%s'");
    if (rows.error)
        return rows.error;

    std::vector<SquidClientInfo> resultUsers;
    resultUsers.reserve(8000);
    // The -1 ids make the first row open both a user and a domain; the two flags keep these empty
    // placeholders from being written out.
    SquidClientInfo currentUser;
    currentUser.Id = -1;
    SquidDomainInfo currentHost;
    currentHost.Id = -1;
    bool userBegun = false;
    bool hostBegun = false;
    std::vector<SquidUserDomainUrlInfo> records;
    records.reserve(1024);
    DetailedFile currentFile;
    std::string userFolder;
    std::int64_t numberOfRecords = 0;

    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            reportLog().Error(first ? "Error loading domain url per user list '%s'" : "%s", more.error);
            return more.error;
        }
        if (!more.value)
            break;
        std::int64_t userId = 0;
        SquidUserDomainUrlInfo record;
        common::Error error = readInto(rows.value->Int(0), userId);
        if (!error)
            error = readInto(rows.value->Int(1), record.HostId);
        if (!error)
            error = readInto(rows.value->Int(2), record.Size);
        if (!error)
            error = readInto(rows.value->Int(3), record.Timestamp);
        if (!error)
            error = readInto(rows.value->Int(4), record.Duration);
        if (error) {
            reportLog().Error("%s", error);
            return error;
        }

        // The user has to be compared too: if user 1 ends with domain 7 and user 2 begins with
        // domain 7, the domain id alone would merge the two groups.
        if (record.HostId != currentHost.Id || userId != currentUser.Id) {
            // The finished domain must be settled before the user block below runs. Its line
            // belongs in the file still open for the previous user, and its totals belong in that
            // user's sums, which are dumped and reset there.
            if (hostBegun) {
                currentFile.line(currentHost, records);
                records.clear();
                currentUser.Hits += currentHost.Hits;
                currentUser.Size += currentHost.Size;
                currentUser.Duration += currentHost.Duration;
            }
            currentHost = SquidDomainInfo{};
            currentHost.Id = record.HostId;
            currentHost.Value = name_of(domains, record.HostId);
            hostBegun = true;
        }
        currentHost.Size += record.Size;
        currentHost.Duration += record.Duration;
        currentHost.Hits += 1;

        if (userId != currentUser.Id) {
            if (userBegun) {
                (void)dump(userFolder, "user", currentUser);
                // The moved-from object is given a fresh value right after this, before it is used
                // again.
                resultUsers.push_back(std::move(currentUser));
            }
            currentUser = SquidClientInfo{};
            currentUser.Id = userId;
            currentUser.Value = name_of(users, userId);
            userBegun = true;
            auto folder = make_folder(outputDir, userId);
            if (folder.error)
                return folder.error;
            userFolder = folder.value;
            // Opening the new user's file closes the previous one, whose last domain line was
            // written above.
            if (auto opened = currentFile.open(userFolder))
                return opened;
        }
        // The hourly sizes go to the user straight from each row, unlike the totals, which arrive
        // domain by domain. This has to come after the user switch, or the first row of a user
        // would count for the one before.
        auto& hours = currentUser.DayDistribution.Days[day_index(record.Timestamp, startSeconds)];
        // A day seen for the first time gets 24 zeroed hours, so the index below, 0 to 23, is in
        // range.
        if (hours.empty())
            hours.assign(24, 0);
        hours[static_cast<std::size_t>((record.Timestamp % 86400) / 3600)] += record.Size;
        records.push_back(record);
        ++numberOfRecords;
    }
    // Groups are written when an id changes, so the last domain and the last user are still
    // pending when the rows end. With no rows at all both flags are false, and just an empty
    // `users` list is dumped.
    if (hostBegun)
        currentFile.line(currentHost, records);
    if (userBegun) {
        currentUser.Hits += currentHost.Hits;
        currentUser.Size += currentHost.Size;
        currentUser.Duration += currentHost.Duration;
        (void)dump(userFolder, "user", currentUser);
        resultUsers.push_back(std::move(currentUser));
    }
    currentFile.close();
    reportLog().Info("Number of read records '%d'", numberOfRecords);
    (void)dump(outputDir, "users", resultUsers);
    return {};
}

// Writes, for each of the domains with the largest traffic, a folder whose `detailed` file holds
// one line: the domain's totals and its users. The query has already summed size and duration per
// domain and user, so each row is one user. The `domains` list follows the row order, which is by
// domain id and not by size.
common::Error squidActivityDataProvider::saveUserPerDomain(const NameTable& users, const NameTable& domains,
                                                           const std::string& outputDir) const
{
    reportLog().Info("Number of users '%d'", users.size());
    reportLog().Info("Number of domains '%d'", domains.size());
    // The period is passed twice because the query uses it twice: once to pick the top domains and
    // once to sum their traffic by user.
    auto rows = run("usersForTopDomains", {startSeconds, endSeconds, startSeconds, endSeconds},
                    "Error loading users per domain '%s'");
    if (rows.error)
        return rows.error;

    std::vector<SquidDomainInfo> resultDomains;
    resultDomains.reserve(800);
    SquidDomainInfo currentDomain;
    currentDomain.Id = -1;
    bool begun = false;
    std::vector<SquidClientInfo> records;
    DetailedFile currentFile;
    std::int64_t numberOfRecords = 0;

    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            reportLog().Error(first ? "Error loading users per domain '%s'" : "%s", more.error);
            return more.error;
        }
        if (!more.value)
            break;
        SquidDomainUserInfo row;
        common::Error error = readInto(rows.value->Int(0), row.DomainId);
        if (!error)
            error = readInto(rows.value->Int(1), row.UserId);
        if (!error)
            error = readInto(rows.value->Int(2), row.Size);
        if (!error)
            error = readInto(rows.value->Int(3), row.Duration);
        if (error) {
            reportLog().Error("Error during loading users for domain '%s'", error);
            return error;
        }
        if (row.DomainId != currentDomain.Id) {
            // The finished domain has to be stored and its line written before the open below,
            // which closes its file; the records are cleared so that its users do not show up
            // under the next domain.
            if (begun) {
                resultDomains.push_back(currentDomain);
                currentFile.line(currentDomain, records);
                records.clear();
            }
            currentDomain = SquidDomainInfo{};
            currentDomain.Id = row.DomainId;
            currentDomain.Value = name_of(domains, row.DomainId);
            begun = true;
            auto folder = make_folder(outputDir, row.DomainId);
            if (folder.error)
                return folder.error;
            if (auto opened = currentFile.open(folder.value))
                return opened;
        }
        SquidClientInfo user;
        user.Id = row.UserId;
        user.Value = name_of(users, row.UserId);
        user.Size = row.Size;
        user.Duration = row.Duration;
        // The domain's totals are built from its users' sums, so they are complete only once its
        // last row has been read.
        currentDomain.Size += user.Size;
        currentDomain.Duration += user.Duration;
        records.push_back(std::move(user));
        ++numberOfRecords;
    }
    // No id change follows the last domain, so it is written here, while its file is still open.
    if (begun) {
        currentFile.line(currentDomain, records);
        resultDomains.push_back(currentDomain);
    }
    currentFile.close();
    reportLog().Info("Number of read records '%d'", numberOfRecords);
    (void)dump(outputDir, "domains", resultDomains);
    return {};
}

// Gives one entry for each hour that had traffic; quiet hours have no entry, and a period without
// events gives an empty list and no error. Day counts whole days since the Unix epoch, unlike the
// day index of the user summaries, which starts at the report's first day. The query sets no
// order, so a caller that needs one must sort. Domains and Users are distinct counts within the
// hour: adding them up over a day would count a user active in two hours twice.
common::Result<std::vector<SquidDayInfo>> squidActivityDataProvider::loadDayAndHourInfo() const
{
    reportLog().Info("Starting squid bandwidth report");
    std::vector<SquidDayInfo> list;
    list.reserve(8760);
    auto rows = run("bandwidthInfo", {startSeconds, endSeconds}, "Error loading day and hour info '%s'");
    if (rows.error)
        return {{}, rows.error};
    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            // Rows that end with an error fail the step: a part of the
            // traffic is not a report.
            reportLog().Error(first ? "Error loading day and hour info '%s'"
                                    : "Error after loading day info '%s'",
                              more.error);
            return {{}, more.error};
        }
        if (!more.value)
            break;
        SquidDayInfo day;
        common::Error error = readInto(rows.value->Int(0), day.Day);
        if (!error)
            error = readInto(rows.value->Int(1), day.Hour);
        if (!error)
            error = readInto(rows.value->Int(2), day.Duration);
        if (!error)
            error = readInto(rows.value->Int(3), day.Size);
        if (!error)
            error = readInto(rows.value->Int(4), day.Domains);
        if (!error)
            error = readInto(rows.value->Int(5), day.Users);
        if (error) {
            reportLog().Error("Error during loading day info '%s'", error);
            return {{}, error};
        }
        list.push_back(day);
    }
    reportLog().Info("Number of read records '%d'", list.size());
    return list;
}

} // namespace reporting
