/*
 * Imports the access logs Squid writes into the monitoring database and remembers how far into a
 * log it got. ImportSquidLog lists the folder, begins a transaction and hands the files one by one
 * to an Importer, whose prepare() must come before file(), with finish() after the last file.
 * file() streams a log, plain or gzipped, cuts it into lines, parses the new ones and swaps user,
 * host and result code for ids of the name tables. Events gather in pending_ and go out in
 * batches. A line that does not parse is counted and passed over, while a read or database error
 * ends the import.
 */
#include "reporting/squid_log.h"

#include "monitoring/schema.h"
#include "reporting/engine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <zlib.h>

namespace reporting {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The next run of non-blank characters from `at`.
std::string_view next_field(std::string_view line, std::size_t& at)
{
    while (at < line.size() && is_blank(line[at]))
        ++at;
    const std::size_t begin = at;
    while (at < line.size() && !is_blank(line[at]))
        ++at;
    // At the end of the line this is an empty view, and so is the result of further calls, so a
    // caller can fetch its fields in a row and test the last one.
    return line.substr(begin, at - begin);
}

bool whole_number(std::string_view text, std::int64_t& out)
{
    // Eighteen digits at most: the largest such number, 999999999999999999, fits an int64, so the
    // conversion cannot overflow.
    if (text.empty() || text.size() > 18)
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be used up: "12a" stops at the "a" and fails. from_chars accepts a minus
    // sign, hence the test for a negative value; out has then been written although the result is
    // false.
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// Changes ASCII letters alone and ignores the locale, so the bytes of a UTF-8 sequence pass
// through as they are.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A character that is no hex digit gives -1, which tells SquidUserName to keep the text as it
// stands.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Splits the line on blanks into ten fields and refuses it when one is missing or a number is
// malformed. Further fields are ignored. out is filled along the way, so after a false result it
// may hold part of a line and must not be used.
bool ParseSquidLogLine(std::string_view line, SquidLogLine& out)
{
    std::size_t at = 0;
    const auto time = next_field(line, at);
    const auto elapsed = next_field(line, at);
    out.client = next_field(line, at);
    const auto code = next_field(line, at);
    const auto bytes = next_field(line, at);
    out.method = next_field(line, at);
    out.url = next_field(line, at);
    out.user = next_field(line, at);
    const auto hierarchy = next_field(line, at);
    const auto type = next_field(line, at);
    // Fields are taken in order, so a type that is not empty proves that the nine before it were
    // there. The slash wanted in the hierarchy field, as in "HIER_NONE/-", refuses lines of
    // another layout that merely have enough words.
    if (type.empty() || hierarchy.find('/') == std::string_view::npos)
        return false;

    // Seconds, then a dot and the milliseconds.
    const auto dot = time.find('.');
    // "1700000000.123" gives the timestamp 1700000000; the 123 is checked to be a number and then
    // dropped. A time without a dot is taken whole.
    std::int64_t fraction = 0;
    if (!whole_number(time.substr(0, dot), out.timestamp))
        return false;
    if (dot != std::string_view::npos && !whole_number(time.substr(dot + 1), fraction))
        return false;
    if (!whole_number(elapsed, out.duration) || !whole_number(bytes, out.size))
        return false;

    // "TCP_MISS/200" gives the result "TCP_MISS" and the status 200. A code without a slash, or
    // with nothing before it, fails the line.
    const auto slash = code.find('/');
    if (slash == 0 || slash == std::string_view::npos)
        return false;
    out.result = code.substr(0, slash);
    if (!whole_number(code.substr(slash + 1), out.status))
        return false;
    return !out.client.empty() && !out.method.empty() && !out.url.empty() && !out.user.empty();
}

std::string_view SquidUrlHost(std::string_view url)
{
    std::string_view rest = url;
    const auto scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        // The path and query go first, so that an '@' inside them is not taken for the end of the
        // login part.
        rest = rest.substr(0, rest.find_first_of("/?#"));
        const auto at = rest.rfind('@');
        if (at != std::string_view::npos)
            rest.remove_prefix(at + 1);
    } else if (rest.find('/') != std::string_view::npos) {
        // A path alone or an error mark ("error:invalid-request"): no host.
        return {};
    }
    if (scheme == std::string_view::npos) {
        // CONNECT's host:port; anything else (Squid's error marks) names no host.
        const auto colon = rest.rfind(':');
        // The last colon is the one before the port, even when a bracketed IPv6 host has colons of
        // its own.
        std::int64_t port = 0;
        if (colon == std::string_view::npos || !whole_number(rest.substr(colon + 1), port))
            return {};
    }
    // An IPv6 host contains colons, so it must be cut at its bracket before the general cut at the
    // first colon below. The brackets are dropped, and one that never closes gives no host.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

// Undoes percent-encoding in one pass: "a%5Cb" becomes a, a backslash and b, since 5 * 16 + 12 =
// 92. Decoded bytes are not looked at again, so "%2541" gives "%41".
std::string SquidUserName(std::string_view logged)
{
    std::string out;
    out.reserve(logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        // Two characters must follow the '%' within the text; a '%' nearer the end, or before
        // something that is not hex, is copied as it is.
        if (logged[i] == '%' && i + 2 < logged.size()) {
            const int high = hex_digit(logged[i + 1]);
            const int low = hex_digit(logged[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += logged[i];
    }
    return out;
}

namespace {

constexpr std::string_view base_name = "access.log";
// Counted in rows, not in values: a full batch binds 256 * 7 = 1792 parameters.
constexpr std::size_t rows_per_batch = 256;
constexpr std::size_t read_size = 1 << 20;

struct LogFile {
    std::string path;
    long number; // rotation number; -1 for the file Squid writes
};

// access.log.N(.gz) oldest (largest N) first, then access.log.
common::Result<std::vector<LogFile>> log_files(const std::string& folder)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return {{}, common::SystemError("opendir", folder, errno)};
    std::vector<LogFile> files;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name == base_name) {
            files.push_back({folder + "/" + std::string(name), -1});
            continue;
        }
        if (name.substr(0, base_name.size() + 1) != "access.log.")
            continue;
        // "access.log.2.gz" leaves "2.gz" and then "2". What remains must be a number to its last
        // character, so "access.log.old" is passed over.
        std::string_view number = name.substr(base_name.size() + 1);
        if (number.size() > 3 && number.substr(number.size() - 3) == ".gz")
            number.remove_suffix(3);
        long n = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (ec != std::errc() || end != number.data() + number.size() || number.empty())
            continue;
        files.push_back({folder + "/" + std::string(name), n});
    }
    // The numbers are compared as numbers, so 10 comes before 2, and the live file with its -1
    // comes last. "access.log.2" and "access.log.2.gz" tie and go by path; if both hold the same
    // log they share a signature, and the second starts where the first one's position ends.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        const long ka = a.number < 0 ? -1 : a.number;
        const long kb = b.number < 0 ? -1 : b.number;
        if (ka != kb)
            return ka > kb;
        return a.path < b.path;
    });
    return files;
}

// 64-bit FNV-1a: a file's name in the position table, from its first line.
std::string signature(std::string_view first_line)
{
    // The content identifies a log because rotation renames the file and may compress it, while
    // its first line stays the same. Logs that begin with the same line therefore share one
    // position.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : first_line) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    // At most 16 digits, a dash and a 20-digit length: 37 characters, which fit this array with
    // the closing zero and also the 64 bytes of the signature column.
    char text[40];
    std::snprintf(text, sizeof text, "%016llx-%zu", static_cast<unsigned long long>(hash), first_line.size());
    return text;
}

// Midnight UTC of the day: 1700000000 leaves a remainder of 80000, which gives 1699920000. The
// remainder is right for times from 1970 on, and the parser lets no negative ones through.
sqldb::Time day_of(std::int64_t seconds)
{
    return sqldb::Time(std::chrono::seconds(seconds - seconds % 86400));
}

// Holds the state of one import: the prepared statements, the ids found so far, the rows waiting
// to be stored and the counts. It neither begins nor ends the transaction; that stays with
// ImportSquidLog.
class Importer {
public:
    explicit Importer(sqldb::Connection& db) : db_(db), lite_(db.Kind() == sqldb::Driver::Sqlite) {}

    // Creates the position table if needed and prepares the statements. The event and name tables
    // must exist already. The statement pointers are null until this has succeeded, so file() must
    // not be called before.
    common::Error prepare()
    {
        const std::string text = lite_ ? "TEXT" : "VARBINARY(64)";
        const std::string big = lite_ ? "INTEGER" : "BIGINT";
        if (auto error = db_.Exec("CREATE TABLE IF NOT EXISTS squid_log_position (signature " + text +
                                  " NOT NULL, consumed " + big + " NOT NULL, stamp DATETIME NOT NULL" +
                                  (lite_ ? ")" : ") ENGINE=InnoDB")))
            return error;
        if (auto error = db_.Exec("CREATE UNIQUE INDEX IF NOT EXISTS squid_log_position_signature ON "
                                  "squid_log_position (signature)"))
            return error;
        struct Wanted {
            std::unique_ptr<sqldb::Statement>* statement;
            std::string sql;
        };
        const Wanted all[] = {
            // MySQL: the row stays locked until commit, so a second import
            // waits instead of storing the same lines again.
            {&positionGet_, std::string("SELECT consumed FROM squid_log_position WHERE signature = ?") +
                                (lite_ ? "" : " FOR UPDATE")},
            {&positionInsert_,
             "INSERT INTO squid_log_position (signature, consumed, stamp) VALUES (?, ?, ?)"},
            {&positionUpdate_, "UPDATE squid_log_position SET consumed = ?, stamp = ? WHERE signature = ?"},
            {&eventInsert_,
             "INSERT INTO squid_monitor_event (timestamp, user_name_id, tld_id, size, duration, "
             "resultcode1_id, resultcode2) VALUES (?, ?, ?, ?, ?, ?, ?)"},
        };
        for (const auto& wanted : all) {
            auto made = db_.Prepare(wanted.sql);
            if (made.error)
                return made.error;
            *wanted.statement = std::move(made.value);
        }
        // The result codes have no stamp, so codes_ keeps a null update statement. id_of() goes by
        // that null when it chooses which columns to read and write.
        for (auto* table : {&users_, &hosts_, &codes_}) {
            const bool stamped = table != &codes_;
            auto get = db_.Prepare("SELECT id" + std::string(stamped ? ", stamp" : "") + " FROM " +
                                   table->name + " WHERE value = ?");
            if (get.error)
                return get.error;
            table->get = std::move(get.value);
            auto insert = db_.Prepare("INSERT INTO " + table->name +
                                      (stamped ? " (value, stamp) VALUES (?, ?)" : " (value) VALUES (?)"));
            if (insert.error)
                return insert.error;
            table->insert = std::move(insert.value);
            if (stamped) {
                auto update = db_.Prepare("UPDATE " + table->name + " SET stamp = ? WHERE id = ?");
                if (update.error)
                    return update.error;
                table->update = std::move(update.value);
            }
        }
        return {};
    }

    // Stores the lines of one log that lie beyond its recorded position. Positions count
    // uncompressed bytes, so they stay valid once the log has been gzipped; gzopen reads plain
    // files as well.
    common::Error file(const LogFile& log)
    {
        // gzopen also returns null when memory runs out, and need not set errno then. Clearing it
        // first keeps an older error from being reported as the cause.
        errno = 0;
        gzFile in = ::gzopen(log.path.c_str(), "rb");
        if (in == nullptr) {
            const int code = errno != 0 ? errno : ENOMEM;
            return common::Error(common::FormatMessage(
                "Cannot read Squid's access log '%s': %s. The account of the reports must be able to read "
                "Squid's log folder (for Debian's package: a member of the group 'proxy')",
                {log.path, std::string(std::strerror(code))}));
        }
        std::unique_ptr<gzFile_s, int (*)(gzFile)> closer(in, ::gzclose);
        ::gzbuffer(in, 256 * 1024);

        std::string buffer;
        std::string sig;
        std::int64_t consumed = 0; // bytes of whole lines stored before this import
        std::int64_t offset = 0;   // bytes of whole lines handled so far
        // Whether the signature has a row already, which decides between update and insert at the
        // end.
        bool known = false;
        bool eof = false;
        std::vector<char> chunk(read_size);
        while (!eof) {
            const int got = ::gzread(in, chunk.data(), static_cast<unsigned>(chunk.size()));
            if (got < 0) {
                int code = 0;
                const char* message = ::gzerror(in, &code);
                return common::Error("Cannot read Squid's access log '" + log.path +
                                     "': " + (code == Z_ERRNO ? std::strerror(errno) : message));
            }
            // The last pass still goes through the steps below. A final line without its line feed
            // stays in the buffer, is not counted in offset, and so is read in full by a later
            // import.
            if (got == 0)
                eof = true;
            buffer.append(chunk.data(), static_cast<std::size_t>(got));
            std::size_t begin = 0;
            // Nothing can be skipped or stored until the first line is complete, since the
            // position is looked up by it. A first line longer than one chunk just makes the
            // buffer grow.
            if (sig.empty()) {
                const auto first = buffer.find('\n');
                if (first == std::string::npos) {
                    if (eof)
                        return {}; // not one whole line yet
                    continue;
                }
                sig = signature(std::string_view(buffer).substr(0, first + 1));
                auto stored = position(sig);
                if (stored.error)
                    return stored.error;
                // position() gives -1 for a log not seen before; that becomes a start at 0.
                known = stored.value >= 0;
                consumed = std::max<std::int64_t>(stored.value, 0);
            }
            // Skip what an earlier import stored.
            if (offset < consumed) {
                // Say consumed is 100 and the buffer holds 60 bytes with its last line feed at
                // index 49. Then 50 bytes are dropped, offset becomes 50 and 10 bytes wait for the
                // next chunk. With 60 more bytes, skip is 50 again, and a line feed at index 49
                // brings offset to 100, where parsing starts.
                const auto skip = static_cast<std::size_t>(
                    std::min<std::int64_t>(consumed - offset, static_cast<std::int64_t>(buffer.size())));
                const auto cut = buffer.rfind('\n', skip == 0 ? 0 : skip - 1);
                // Positions always fall after a line feed; drop whole lines only.
                const std::size_t drop = cut == std::string::npos ? 0 : std::min(skip, cut + 1);
                buffer.erase(0, drop);
                offset += static_cast<std::int64_t>(drop);
                if (offset < consumed)
                    continue;
            }
            for (;;) {
                const auto end = buffer.find('\n', begin);
                if (end == std::string::npos)
                    break;
                // The view ends before the line feed, which the sum below adds back. A line that
                // does not parse returns no error and counts in offset as well, so it is not
                // reported again by the next import.
                if (auto error = line(std::string_view(buffer).substr(begin, end - begin), log.path))
                    return error;
                offset += static_cast<std::int64_t>(end + 1 - begin);
                begin = end + 1;
            }
            // Keeps the unfinished last line for the next chunk. Nothing points into the buffer
            // any more, as pending_ holds plain numbers and the name caches own their strings.
            buffer.erase(0, begin);
        }
        // Rows go out before the position is written, so a failed insert returns with the position
        // unmoved.
        if (auto error = flush())
            return error;
        // Nothing new in this log: its position row and the count of files are left alone.
        if (offset == consumed)
            return {};
        ++stats_.files;
        const auto now = sqldb::Time(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch()));
        // The two statements take the same values in different orders: the update has the
        // signature last, for its WHERE, while the insert has it first.
        if (known)
            return positionUpdate_->Exec({offset, now, std::string_view(sig)});
        return positionInsert_->Exec({std::string_view(sig), offset, now});
    }

    // Stamps are written once per value at the end, not per event. A value whose stored stamp
    // already covers its latest day costs no write.
    common::Error finish()
    {
        if (auto error = flush())
            return error;
        // Value rows carry the latest day an event used them, which the
        // purge of old rows relies on.
        for (auto* table : {&users_, &hosts_})
            for (const auto& [value, slot] : table->ids)
                if (slot.latest > slot.stored)
                    if (auto error = table->update->Exec({slot.latest, slot.id}))
                        return error;
        return {};
    }

    const SquidImportStats& stats() const { return stats_; }
    const std::string& firstBad() const { return firstBad_; }
    const std::string& firstBadFile() const { return firstBadFile_; }

private:
    // What is known of one name during the import. stored and latest are kept apart so that
    // finish() can tell which stamps have to move forward.
    struct Slot {
        std::int64_t id = 0;
        sqldb::Time stored{}; // stamp in the table
        sqldb::Time latest{}; // latest day seen in this import
    };
    // Together with std::equal_to<> this lets the map be searched by string_view, so a name seen
    // before needs no new string for each line.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // One name table with its statements and the ids met in this import. The cache grows with the
    // number of distinct values and is not emptied before the import ends.
    struct Table {
        std::string name;
        std::size_t limit;
        std::unique_ptr<sqldb::Statement> get, insert, update;
        std::unordered_map<std::string, Slot, Hash, std::equal_to<>> ids;
    };

    // The stored position for a signature, or -1 when there is no row. On MySQL this query is the
    // one that asks for the row lock.
    common::Result<std::int64_t> position(const std::string& sig)
    {
        auto row = positionGet_->Query({std::string_view(sig)});
        if (row.error)
            return {-1, row.error};
        if (!row.value)
            return std::int64_t(-1);
        auto consumed = positionGet_->Int(0);
        positionGet_->Reset();
        return consumed;
    }

    // Finds the id of a name in the cache, then in the table, and inserts the name if neither has
    // it. A name thus costs a query the first time it is met in an import.
    common::Result<std::int64_t> id_of(Table& table, std::string_view whole, sqldb::Time day)
    {
        // Cut before the lookup, so that cache, query and insert agree on one value. Longer names
        // that are equal up to the cut share an id.
        const auto value = sqldb::CutUtf8(whole, table.limit);
        auto found = table.ids.find(value);
        if (found == table.ids.end()) {
            Slot slot;
            auto row = table.get->Query({value});
            if (row.error)
                return {0, row.error};
            if (row.value) {
                auto id = table.get->Int(0);
                if (id.error)
                    return {0, id.error};
                slot.id = id.value;
                if (table.update) {
                    auto stamp = table.get->Timestamp(1);
                    // A stamp that cannot be read does not stop the import: the zero time is older
                    // than the day of an ordinary event, so finish() writes a new one.
                    slot.stored = stamp.error ? sqldb::Time{} : stamp.value;
                }
                table.get->Reset();
            } else {
                table.get->Reset();
                const auto error =
                    table.update ? table.insert->Exec({value, day}) : table.insert->Exec({value});
                if (error)
                    return {0, error};
                auto id = table.insert->LastInsertId();
                if (id.error)
                    return {0, id.error};
                slot.id = id.value;
                // The insert has just written this day, so finish() touches the row again only if
                // a later day turns up.
                slot.stored = day;
            }
            found = table.ids.emplace(std::string(value), slot).first;
        }
        // Done for cached names too, and as a maximum, because lines need not come in order of
        // their days.
        if (day > found->second.latest)
            found->second.latest = day;
        return found->second.id;
    }

    // Turns one log line into a row of pending_. The ids are fetched first, so the name rows exist
    // before the event that refers to them is stored.
    common::Error line(std::string_view text, const std::string& path)
    {
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        SquidLogLine parsed;
        if (!ParseSquidLogLine(text, parsed)) {
            // True for the first bad line alone, which is kept for the warning, cut to 200 bytes.
            if (stats_.skipped++ == 0) {
                firstBad_ = std::string(text.substr(0, 200));
                firstBadFile_ = path;
            }
            return {};
        }
        const auto day = day_of(parsed.timestamp);
        // Copies only for the few names that need decoding or lower-casing.
        std::string decoded;
        if (parsed.user.find('%') != std::string_view::npos)
            decoded = SquidUserName(parsed.user);
        auto user = id_of(users_, decoded.empty() ? parsed.user : std::string_view(decoded), day);
        if (user.error)
            return user.error;
        std::int64_t host_id = 0; // no host: the id no host row has
        std::string_view host = SquidUrlHost(parsed.url);
        // Declared outside the block because host goes on to point into it.
        std::string lowered;
        if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            lowered.assign(host);
            std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
            host = lowered;
        }
        if (!host.empty()) {
            auto host_row = id_of(hosts_, host, day);
            if (host_row.error)
                return host_row.error;
            host_id = host_row.value;
        }
        auto code = id_of(codes_, parsed.result, day);
        if (code.error)
            return code.error;
        // The order must match the column list of eventInsert_, seven values to a row. The tld_id
        // column receives the id of a monitor_host row here.
        for (const std::int64_t value :
             {parsed.timestamp, user.value, host_id, parsed.size, parsed.duration, code.value, parsed.status})
            pending_.emplace_back(value);
        ++stats_.imported;
        // The test comes after a whole row was added, so a batch never ends in the middle of one.
        if (pending_.size() >= rows_per_batch * 7)
            return flush();
        return {};
    }

    // Sends the waiting rows, if any. They are cleared even on failure, since the caller then
    // gives up the import.
    common::Error flush()
    {
        if (pending_.empty())
            return {};
        auto error = eventInsert_->ExecRows(pending_, 7);
        pending_.clear();
        return error;
    }

    sqldb::Connection& db_;
    const bool lite_;
    std::unique_ptr<sqldb::Statement> positionGet_, positionInsert_, positionUpdate_, eventInsert_;
    Table users_{"monitor_username", 64, {}, {}, {}, {}};
    Table hosts_{"monitor_host", monitoring::host_limit, {}, {}, {}, {}};
    Table codes_{"monitor_resultcode", 64, {}, {}, {}, {}};
    std::vector<sqldb::Param> pending_;
    SquidImportStats stats_;
    std::string firstBad_, firstBadFile_;
};

} // namespace

// Reads the folder before it begins the transaction, so an unreadable one leaves the database
// untouched. A folder without logs is no error and gives counts of zero.
common::Result<SquidImportStats> ImportSquidLog(sqldb::Connection& db, const std::string& folder)
{
    auto files = log_files(folder);
    if (files.error) {
        const auto message = common::FormatMessage(
            "Cannot read Squid's log folder '%s': '%s'. The account of the reports must be able to read it "
            "(for Debian's package: a member of the group 'proxy')",
            {folder, files.error.message()});
        reportLog().Critical("%s", message);
        return {{}, common::Error(message)};
    }
    reportLog().Info("Importing Squid's access log from '%s' (%d file(s))", folder, files.value.size());
    // SQLite: take the write lock at once, so two imports never both read a
    // position before either stores it.
    if (auto error = db.Kind() == sqldb::Driver::Sqlite ? db.Exec("BEGIN IMMEDIATE") : db.Begin()) {
        reportLog().Critical("Cannot import Squid's access log: '%s'", error);
        return {{}, error};
    }
    SquidImportStats stats;
    common::Error failure;
    {
        // The importer lives in this block, so its prepared statements are gone before the commit
        // or rollback below. Its counts and the first bad line must be used or copied inside.
        Importer importer(db);
        failure = importer.prepare();
        for (const auto& file : files.value) {
            if (failure)
                break;
            failure = importer.file(file);
        }
        if (!failure)
            failure = importer.finish();
        stats = importer.stats();
        if (!failure && stats.skipped > 0)
            reportLog().Warning(
                "Skipped %d line(s) of Squid's access log that are not in its native form; the "
                "first, in '%s': '%s'",
                stats.skipped, importer.firstBadFile(), importer.firstBad());
    }
    if (failure) {
        (void)db.Rollback();
        reportLog().Critical("Cannot import Squid's access log: '%s'", failure);
        return {{}, failure};
    }
    if (auto error = db.Commit()) {
        (void)db.Rollback();
        reportLog().Critical("Cannot import Squid's access log: '%s'", error);
        return {{}, error};
    }
    reportLog().Info("Imported %d line(s) of Squid's access log from %d file(s)", stats.imported,
                     stats.files);
    return stats;
}

} // namespace reporting
