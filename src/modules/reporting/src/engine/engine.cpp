/*
 * Runs the queries of the reports and writes results as JSON. A provider copies the base reporter
 * and expands the macros of its query table once; its run then fills in the arguments of one call
 * and hands the text to tracedQuery, which prepares it, binds the parameters and returns the rows.
 * Failures come back as error values, and run and the dump functions log them as well. The
 * counters of queries and failed dumps are shared by the whole process and atomic, so several
 * threads can raise and read them.
 */
#include "reporting/engine.h"

#include "common/files.h"
#include "common/logging.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace reporting {

namespace {

std::atomic<std::uint64_t> queries_run{0};
std::atomic<std::uint64_t> failed_dumps{0};

using common::detail::kind_name;

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

} // namespace

common::Logger& reportLog()
{
    return common::GetLogger("reporting");
}

// Puts the arguments in place of %s and %d in order; the argument's own type, not the letter,
// decides how it is written. "a = '%s' AND n > %d" with x and 5 gives "a = 'x' AND n > 5". Text
// goes in as it is, so the pattern must carry the quotes. Other verbs, a percent sign at the end
// and verbs left without an argument stay in the text, and surplus arguments are ignored.
std::string FillQuery(std::string_view pattern, std::initializer_list<QueryArg> args)
{
    std::string out;
    out.reserve(pattern.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '%' || i + 1 >= pattern.size()) {
            out += c;
            continue;
        }
        const char verb = pattern[i + 1];
        if (verb == '%') {
            out += '%';
            ++i;
            continue;
        }
        if ((verb != 's' && verb != 'd') || next == args.end()) {
            out += c;
            continue;
        }
        ++i;
        const auto& arg = *next++;
        if (const auto* text = std::get_if<std::string_view>(&arg))
            out.append(*text);
        else
            out += std::to_string(std::get<std::int64_t>(arg));
    }
    return out;
}

// The limit goes in before the filter, so a {{LMT}} inside the filter text stays as it is. The
// result is still a pattern for FillQuery when a provider runs it: a literal percent sign before
// s, d or another percent sign has to be doubled, in the filter too.
std::string ExpandMacros(std::string_view sql, std::int64_t limit, std::string_view filter)
{
    std::string text(sql);
    replace_all(text, "{{LMT}}", std::to_string(limit));
    replace_all(text, "{{EVENT_FILTER}}", filter);
    return text;
}

// The percentage is cut, not rounded: 2 of 3 gives 66. Working in double keeps part * 100 from
// overflowing, and a total of 0 gives 0 instead of a division by zero.
std::int64_t Rate(std::int64_t part, std::int64_t total)
{
    if (total == 0)
        return 0;
    return static_cast<std::int64_t>(static_cast<double>(part) * 100 / static_cast<double>(total));
}

std::int64_t hitsAndSizeByDate::Hits() const
{
    std::int64_t sum = 0;
    for (const auto& [day, totals] : days)
        sum += totals.hits;
    return sum;
}

std::int64_t hitsAndSizeByDate::Size() const
{
    std::int64_t sum = 0;
    for (const auto& [day, totals] : days)
        sum += totals.size;
    return sum;
}

common::Json TrafficMap::ToJson() const
{
    // Members sorted by their names as text, as readers of the files expect.
    std::map<std::string, const std::vector<std::int64_t>*> named;
    // Text order differs from number order: day 10 comes before day 9. The map holds pointers into
    // Days, so the lists are not copied here.
    for (const auto& [day, sizes] : Days)
        named[std::to_string(day)] = &sizes;
    common::Json object = common::Json::object();
    for (const auto& [name, sizes] : named)
        object[name] = *sizes;
    return object;
}

// Replaces the old content, and a JSON null leaves the map empty. On an error the days read before
// it remain in Days, so the content counts only after success.
common::Error TrafficMap::FromJson(const common::Json& document)
{
    Days.clear();
    if (document.is_null())
        return {};
    if (!document.is_object())
        return common::Error("cannot decode JSON " + std::string(kind_name(document)) +
                             " into a traffic map");
    for (const auto& [name, sizes] : document.items()) {
        std::size_t used = 0;
        std::int64_t day = 0;
        try {
            day = std::stoll(name, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        // stoll stops at the first character it cannot use, so "12x" is caught by its used length
        // of 2 against 3. The empty name needs its own test, because there both lengths are 0. A
        // number out of range also ends here, through the catch.
        if (name.empty() || used != name.size())
            return common::Error("strconv.ParseInt: parsing \"" + name + "\": invalid syntax");
        std::vector<std::int64_t> hours;
        if (auto error = common::DecodeJson(sizes, hours))
            return error;
        Days[day] = std::move(hours);
    }
    return {};
}

common::Result<std::string> Rows::Name(int column)
{
    if (IsNull(column))
        return std::string("-");
    auto text = Text(column);
    if (!text.error && text.value.empty())
        text.value = "-";
    return text;
}

// NULL becomes 0, so the caller cannot tell it from a stored id of 0.
common::Result<std::int64_t> Rows::NullableId(int column)
{
    if (IsNull(column))
        return std::int64_t(0);
    return Int(column);
}

// The time of day stays in the value; Date shows only the day, here in UTC.
common::Result<Date> Rows::Day(int column)
{
    auto point = Timestamp(column);
    if (point.error)
        return {{}, point.error};
    Date day;
    day.Time.Seconds = point.value.time_since_epoch().count();
    day.Time.Utc = true;
    return day;
}

std::uint64_t QueryCount()
{
    return queries_run.load();
}

std::uint64_t dumpFailures()
{
    return failed_dumps.load();
}

common::Result<std::unique_ptr<Rows>>
BaseReporter::tracedQuery(const std::string& sql, const std::vector<sqldb::Param>& arguments) const
{
    reportLog().Debug("Executing query '%s'", sql);
    // Counted before the checks, so QueryCount includes queries that fail to prepare or find no
    // database.
    ++queries_run;
    if (!db)
        return {nullptr, common::Error("no database")};
    auto statement = db->Prepare(sql);
    if (statement.error)
        return {nullptr, statement.error};
    // Parameters are numbered from 1, in the order of `arguments`.
    int index = 1;
    for (const auto& argument : arguments)
        if (auto error = statement.value->Bind(index++, argument))
            return {nullptr, error};
    return std::make_unique<Rows>(std::move(statement.value));
}

// Both settings belong to the connection and not to the file, so each new SQLite connection needs
// this call. The negative cache size is in KiB, which makes 64 MiB. Other drivers get no statement
// and report success.
common::Error prepareReportStore(sqldb::Connection& db)
{
    // SQLite caps the map at what it was built with (2 GiB on Debian); a
    // larger file is read through the map as far as it reaches. The larger
    // cache keeps the groupings of a period's events (the sorters and the
    // GROUP BY trees) in memory rather than in temporary files.
    if (db.Kind() == sqldb::Driver::Sqlite)
        return db.Exec("PRAGMA mmap_size = 2147418112; PRAGMA cache_size = -65536");
    return {};
}

// Does nothing when the reporter has no progress object, so callers need not check.
void BaseReporter::updateProgress(double amount) const
{
    if (progress)
        progress->update(amount);
}

void BaseReporter::finishProgress() const
{
    if (progress)
        progress->finish();
}

common::Error dumpJson(const std::string& folder, const std::string& name, const common::Json& value)
{
    // Serializing comes before opening, so a value that cannot be serialized leaves an existing
    // file untouched.
    auto text = common::DumpJson(value, -1);
    if (text.error) {
        reportLog().Error("Cannot serialize an object '%s'.", text.error);
        ++failed_dumps;
        return text.error;
    }
    const std::string base = folder + "/" + name;
    const std::string path = base + ".json";
    // Report files are 0644 whatever the account's umask.
    auto fd = common::OpenForWriting(path, 0644, false);
    common::Error error = fd.error;
    if (!error) {
        std::size_t done = 0;
        while (done < text.value.size()) {
            // write may take only part of the data, so the loop goes on from `done`; a call
            // interrupted by a signal is repeated.
            const ssize_t n = ::write(fd.value, text.value.data() + done, text.value.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = common::SystemError("write", path, errno);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The descriptor is closed after a failed write too, but the first error is the one kept.
        // A failing close counts as a failed dump, since it can report a write that went wrong
        // late.
        if (::close(fd.value) != 0 && !error)
            error = common::SystemError("close", path, errno);
    }
    if (error) {
        reportLog().Error("Cannot write to the output file '%s', '%s'.", base, error);
        ++failed_dumps;
    }
    return error;
}

// Writes the object and a line feed to a stream that stays open and belongs to the caller.
// Failures here do not count in dumpFailures.
common::Error dumpObjectJson(std::FILE* stream, const common::Json& value)
{
    auto text = common::DumpJson(value, -1);
    if (text.error) {
        reportLog().Error("Cannot serialize an object '%s'.", text.error);
        return text.error;
    }
    if (std::fwrite(text.value.data(), 1, text.value.size(), stream) != text.value.size())
        reportLog().Error("Cannot write the object, '%s'.", std::string(std::strerror(errno)));
    if (std::fputc('\n', stream) == EOF) {
        common::Error error(std::strerror(errno));
        reportLog().Error("Cannot write end of carriage, '%s'.", error);
        return error;
    }
    return {};
}

// Tells three cases apart: a missing key is a success without a value, an array gives its strings
// and may be empty, and anything else is an error. A single element that is not a string rejects
// the whole array.
common::Result<std::optional<std::vector<std::string>>> getStringArray(const Params& params,
                                                                       const std::string& key)
{
    const auto found = params.find(key);
    if (found == params.end())
        return std::optional<std::vector<std::string>>();
    const auto& value = found->second;
    if (!value.is_array()) {
        const auto message = common::FormatMessage(
            "Invalid '%s' parameter value. Array of strings is expected. Got '%s'.", {key, kind_name(value)});
        reportLog().Critical("%s", message);
        return {{}, common::Error(message)};
    }
    std::vector<std::string> texts;
    for (const auto& element : value) {
        if (!element.is_string()) {
            const auto message = common::FormatMessage("Invalid '%s' value. A string is expected. Got '%s'.",
                                                       {key, kind_name(element)});
            reportLog().Critical("%s", message);
            return {{}, common::Error(message)};
        }
        texts.push_back(element.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(texts));
}

ProviderBase::ProviderBase(const BaseReporter& base, const QueryMap& table, std::int64_t limit,
                           std::string event_filter)
    : BaseReporter(base), start(base.startDate.String()), end(base.endDate.String()),
      filter(std::move(event_filter))
{
    queries.clear();
    // Uses the member `filter`, because the parameter was moved from in the initializer list.
    for (const auto& [name, sql] : table)
        queries[name] = ExpandMacros(sql, limit, filter);
}

// `args` become part of the SQL text, while `bound` values are passed as statement parameters.
// `failed` is a log format that receives the error as its one argument. An unknown name is an
// error and never reaches the database.
common::Result<std::unique_ptr<Rows>> ProviderBase::run(const std::string& name,
                                                        std::initializer_list<QueryArg> args,
                                                        const char* failed,
                                                        const std::vector<sqldb::Param>& bound) const
{
    const auto found = queries.find(name);
    if (found == queries.end()) {
        common::Error error("no query named '" + name + "'");
        reportLog().Error(failed, error);
        return {nullptr, error};
    }
    auto rows = tracedQuery(FillQuery(found->second, args), bound);
    if (rows.error)
        reportLog().Error(failed, rows.error);
    return rows;
}

} // namespace reporting
