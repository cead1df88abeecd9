#pragma once

// The frame the report templates and their data providers share: the common
// state, the template interface, running named queries, and the writers of
// report files.

#include "common/error.h"
#include "common/json.h"
#include "common/logging.h"
#include "reporting/config.h"
#include "reporting/records.h"
#include "reporting/report_folders.h"
#include "reporting/report_time.h"
#include "sqldb/sqldb.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace reporting {

common::Logger& reportLog();

// Named SQL texts of one provider or template.
using QueryMap = std::map<std::string, std::string>;

// One printf-style argument of a query text: "%s" takes a text, "%d" an
// integer. Only day texts, ids and fixed order expressions are filled in
// this way; names from a job reach SQL as bound parameters.
using QueryArg = std::variant<std::string_view, std::int64_t>;

// Fills "%s", "%d" and "%%" in `pattern` with `args` in order.
std::string FillQuery(std::string_view pattern, std::initializer_list<QueryArg> args);

// Replaces every "{{LMT}}" by `limit`, then every "{{EVENT_FILTER}}" by
// `filter`, so a "{{LMT}}" inside the filter stays as it is.
std::string ExpandMacros(std::string_view sql, std::int64_t limit, std::string_view filter);

// `part` as a whole percentage of `total`, cut toward zero; 0 for a zero total.
std::int64_t Rate(std::int64_t part, std::int64_t total);

// The result rows of one query; closed when dropped.
class Rows {
public:
    explicit Rows(std::unique_ptr<sqldb::Statement> statement) : statement_(std::move(statement)) {}

    // True while a row is current; a failure of the database is returned.
    common::Result<bool> Next() { return statement_->Step(); }
    // Before the first Next: rows as they are read rather than all at once
    // (see sqldb::Statement::StreamRows); no other query may run meanwhile.
    void Stream() { statement_->StreamRows(); }
    common::Result<std::int64_t> Int(int column) { return statement_->Int(first_ + column); }
    // A plain text column: NULL is an error.
    common::Result<std::string> Text(int column) { return statement_->Text(first_ + column); }
    bool IsNull(int column) { return statement_->IsNull(first_ + column); }
    // A name column: NULL or empty reads as "-".
    common::Result<std::string> Name(int column);
    // A nullable id column: NULL reads as 0.
    common::Result<std::int64_t> NullableId(int column);
    // A day column, read as a point in time.
    common::Result<Date> Day(int column);
    common::Result<sqldb::Time> Timestamp(int column) { return statement_->Timestamp(first_ + column); }
    // Column numbers from here on count from `first`, so a row that leads
    // with group keys reads as the row without them.
    void StartAt(int first) { first_ = first; }

private:
    std::unique_ptr<sqldb::Statement> statement_;
    int first_ = 0;
};

// Counts every query the engine runs, for measurements.
std::uint64_t QueryCount();
// Counts the report files that could not be written, so a run that went on
// past one still ends as a failure.
std::uint64_t dumpFailures();

// The state the driver hands to a template, which copies it into itself and
// into each provider it builds.
struct BaseReporter {
    std::shared_ptr<sqldb::Connection> db;
    std::shared_ptr<reporting::Progress> progress;
    std::int64_t recordLimit = 50;
    std::int64_t drillDownLimit = 50;
    hitsAndSizeByDate total;
    Date startDate;
    Date endDate;
    QueryMap queries;

    // Logs the SQL at debug level and runs it with `arguments` bound.
    common::Result<std::unique_ptr<Rows>> tracedQuery(const std::string& sql,
                                                      const std::vector<sqldb::Param>& arguments = {}) const;
    void updateProgress(double amount) const;
    void finishProgress() const;
};

// Readies a store for a report run: on SQLite the file is mapped into
// memory and the page cache is 64 MiB, so the passes of a run over the same
// pages read them without a system call each. Nothing changes on MariaDB.
common::Error prepareReportStore(sqldb::Connection& db);

// A report template: made by its factory for one run, initialized once and
// run once.
class reporter {
public:
    virtual ~reporter() = default;
    // Takes a copy of `base` and sets orderings and filters from the presets
    // and the job's parameters.
    [[nodiscard]] virtual common::Error initialize(const BaseReporter& base, const Params& params) = 0;
    // Writes the report's files into `folder`, reporting progress, and
    // finishes the progress at the end.
    [[nodiscard]] virtual common::Error run(const std::string& folder) = 0;
};

using reporterFactory = std::function<std::unique_ptr<reporter>()>;

// Writes `value` compactly to <folder>/<name>.json, mode 0644.
common::Error dumpJson(const std::string& folder, const std::string& name, const common::Json& value);

template <typename T>
common::Error dump(const std::string& folder, const std::string& name, const T& value)
{
    return dumpJson(folder, name, common::EncodeJson(value));
}

// Writes `value` compactly and a line feed to an open stream.
common::Error dumpObjectJson(std::FILE* stream, const common::Json& value);

template <typename T>
common::Error dumpObject(std::FILE* stream, const T& value)
{
    return dumpObjectJson(stream, common::EncodeJson(value));
}

// The texts under `key`: nothing without error when the key is absent.
common::Result<std::optional<std::vector<std::string>>> getStringArray(const Params& params,
                                                                       const std::string& key);

// What a data provider starts from: a copy of the base, the period's day
// texts, the filter, and its own queries with the macros expanded.
struct ProviderBase : BaseReporter {
    std::string start;
    std::string end;
    std::string filter;

    ProviderBase(const BaseReporter& base, const QueryMap& table, std::int64_t limit,
                 std::string event_filter);

    // Runs the named query filled with `args`; a failure is logged with
    // `failed` and returned.
    common::Result<std::unique_ptr<Rows>> run(const std::string& name, std::initializer_list<QueryArg> args,
                                              const char* failed,
                                              const std::vector<sqldb::Param>& bound = {}) const;
};

} // namespace reporting

namespace reporting {

// The three failure messages of a loader: the query fails, a row cannot be
// read, the rows end with an error. Each takes the error's text.
struct LoadMessages {
    const char* query;
    const char* row;
    const char* after;
};

// What a row that cannot be read does to a load: it ends the load (the
// list is dropped and the error returned), or it is logged and left out.
enum class BadRow { EndsLoad, Skipped };

// Runs the named query and hands every row to `each` (Rows&) -> Error. A
// failed query, rows that end with an error and (by `bad`) a row `each`
// cannot read are logged with their message; the error is returned. With
// `stream` the rows are handed over as they are read (see Rows::Stream).
template <typename Each>
common::Error forEachRow(const ProviderBase& provider, const std::string& name,
                         std::initializer_list<QueryArg> args, const LoadMessages& messages, BadRow bad,
                         Each&& each, const std::vector<sqldb::Param>& bound = {}, bool stream = false)
{
    auto rows = provider.run(name, args, messages.query, bound);
    if (rows.error)
        return rows.error;
    if (stream)
        rows.value->Stream();
    for (bool first = true;; first = false) {
        auto more = rows.value->Next();
        if (more.error) {
            // The first step runs the query: its failure is the query's.
            reportLog().Error(first ? messages.query : messages.after, more.error);
            return more.error;
        }
        if (!more.value)
            return {};
        if (auto error = each(*rows.value)) {
            reportLog().Error(messages.row, error);
            if (bad == BadRow::EndsLoad)
                return error;
        }
    }
}

// Runs the named query and reads every row into a new record with `fill`
// (Rows&, Record&) -> Error. Any failure is logged with its message and
// returned without a list; with BadRow::Skipped a row that cannot be read
// is left out instead.
template <typename Record, typename Fill>
common::Result<std::vector<Record>>
loadRecords(const ProviderBase& provider, const std::string& name, std::initializer_list<QueryArg> args,
            const LoadMessages& messages, Fill&& fill, const std::vector<sqldb::Param>& bound = {},
            BadRow bad = BadRow::EndsLoad)
{
    std::vector<Record> out;
    auto error = forEachRow(
        provider, name, args, messages, bad,
        [&](Rows& rows) -> common::Error {
            Record record{};
            if (auto failed = fill(rows, record))
                return failed;
            out.push_back(std::move(record));
            return {};
        },
        bound);
    if (error)
        return {{}, error};
    return out;
}

// Reads one column into `out`, returning its error.
template <typename T>
common::Error readInto(common::Result<T>&& read, T& out)
{
    if (read.error)
        return read.error;
    out = std::move(read.value);
    return {};
}

} // namespace reporting
