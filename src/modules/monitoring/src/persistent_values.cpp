/*
 * Turns the text values of a batch into ids of look-up tables, so that events can refer to them by
 * number. InsertUsers handles addresses and names of all records; InsertRecords goes through the
 * columns one after another and inserts the events last. Each column is first reduced to its
 * distinct values, which insertUniqueValues then resolves from cache_, from the known values, by a
 * look-up or by an insert. SQLite works value by value, while the remote database gets many values
 * per statement through in_chunks. Nothing here begins or commits a transaction; that is left to
 * the caller.
 */
#include "monitoring/persistent.h"
#include "persistent_detail.h"

#include <algorithm>
#include <map>

// Values of the events into their tables: batch-wide look-ups, then inserts
// of what is new.

namespace monitoring {

using namespace persistent_detail;

// Builds the SQL for a given number of rows once and keeps the prepared statement in many_, which
// goes on owning it; callers get a plain pointer. After a failed Prepare the slot stays empty, so
// the next call tries again.
common::Result<sqldb::Statement*> SqlPersistent::many(Many kind, std::size_t table, std::size_t rows)
{
    auto& slot = many_[{kind, table, rows}];
    if (slot)
        return slot.get();
    // marks(2) with rows 3 gives "(?, ?), (?, ?), (?, ?)". At least one row comes out, so rows
    // must not be 0.
    auto marks = [rows](std::size_t per_row) {
        std::string row = "(?";
        for (std::size_t i = 1; i < per_row; ++i)
            row += ", ?";
        row += ")";
        std::string out = row;
        for (std::size_t i = 1; i < rows; ++i)
            out += ", " + row;
        return out;
    };
    auto list = [rows] {
        std::string out = "?";
        for (std::size_t i = 1; i < rows; ++i)
            out += ", ?";
        return out;
    };
    // The host kinds name their table in the SQL themselves, so for them an index outside
    // value_tables is harmless and leaves the name empty.
    const std::string name = table < value_tables.size() ? std::string(value_tables[table].Name) : "";
    // MySQL sends the new rows' ids back with the insert, which saves a
    // round trip; SQLite finds them faster by a second look-up.
    const std::string returning = remote() ? " RETURNING id, value" : "";
    std::string sql;
    switch (kind) {
    case Many::Get:
        // The row callback in lookup reads these columns by position: id, value, stamp, and flags
        // for hosts. A change of order here needs the same change there.
        sql = "SELECT id, value, stamp FROM " + name + " WHERE value IN (" + list() + ")";
        break;
    case Many::Insert:
        sql = "INSERT INTO " + name + " (value, stamp) VALUES " + marks(2) + returning;
        break;
    case Many::HostGet:
        sql = "SELECT id, value, stamp, flags FROM monitor_host WHERE value IN (" + list() + ")";
        break;
    case Many::HostInsert:
        // Eleven places per row: value, stamp, flags and eight categories. marks(11) must follow
        // if a column is added.
        sql = "INSERT INTO monitor_host (value, stamp, flags, category1, category2, category3, category4, "
              "category5, "
              "category6, category7, category8) VALUES " +
              marks(11) + returning;
        break;
    }
    auto made = db_->Prepare(sql);
    if (made.error)
        return {nullptr, made.error};
    slot = std::move(made.value);
    return slot.get();
}

// Splits count items into statements of falling size. bind fills the places for n items starting
// at first; row, which may be empty, is called for each row that comes back. The first error ends
// the work, and earlier chunks stay executed until the caller rolls back.
common::Error SqlPersistent::in_chunks(
    Many kind, std::size_t table, std::size_t count,
    const std::function<common::Error(sqldb::Statement&, std::size_t, std::size_t)>& bind,
    const std::function<common::Error(sqldb::Statement&)>& row)
{
    std::size_t first = 0;
    const std::size_t largest = kind == Many::Get || kind == Many::HostGet ? lookup_rows : chunk_rows;
    while (first < count) {
        std::size_t n = largest;
        // Halving keeps the number of different statements in many_ small. If the largest size
        // were 8, then 13 items would go out as 8, 4 and 1. At least one item is left here, so n
        // does not fall to 0.
        while (n > count - first)
            n /= 2;
        auto statement = many(kind, table, n);
        if (statement.error)
            return statement.error;
        auto& s = *statement.value;
        // The statement is shared through many_ and may have been left part-way, for instance by a
        // bind that failed, so it is reset before use as well as after.
        s.Reset();
        if (auto error = bind(s, first, n))
            return error;
        while (true) {
            auto step = s.Step();
            if (step.error) {
                s.Reset();
                return step.error;
            }
            if (!step.value)
                break;
            if (row)
                if (auto error = row(s)) {
                    s.Reset();
                    return error;
                }
        }
        s.Reset();
        first += n;
    }
    return {};
}

// Calls found for the values that exist and says nothing about the rest; the caller has to notice
// which ones were not reported. Order and number of calls can differ from values.
common::Error SqlPersistent::lookup(Many kind, std::size_t table, const std::vector<std::string_view>& values,
                                    const Found& found)
{
    const bool host = kind == Many::HostGet;
    if (!remote()) {
        // SQLite answers in-process: one indexed look-up per value costs
        // less than building and walking an index of an IN list first.
        auto& s = host ? *hostGet_ : *get_[table];
        for (const auto value : values) {
            auto row = s.Query({value});
            if (row.error) {
                s.Reset();
                return row.error;
            }
            if (!row.value)
                continue;
            // These statements return no value column, so the positions are one lower than in the
            // remote branch. The columns are read before Reset, which gives up the current row.
            auto id = s.Int(0);
            auto stamp = s.Timestamp(1);
            auto flags = host ? s.Int(2) : common::Result<std::int64_t>(0);
            s.Reset();
            for (auto* error : {&id.error, &stamp.error, &flags.error})
                if (*error)
                    return *error;
            found(value, id.value, stamp.value, std::uint64_t(flags.value));
        }
        return {};
    }
    // Whole chunks of lookup_rows, then one statement of the next power of
    // two for the rest: the unused places repeat a value, which IN does not
    // mind, so a batch costs one round trip per lookup_rows values while a
    // table with a single value does not bind a thousand places.
    const std::size_t rest = values.size() % lookup_rows;
    // A rest of 5 is padded to 8, and a rest of 0 stays 0, so no extra statement is sent after
    // whole chunks.
    std::size_t padded = rest == 0 ? 0 : 1;
    while (padded < rest)
        padded *= 2;
    return in_chunks(
        kind, table, values.size() - rest + padded,
        [&](sqldb::Statement& s, std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                // With 5 values and 8 places, the last three places bind the first value of the
                // chunk again.
                const std::size_t at = first + i < values.size() ? first + i : first;
                if (auto error = s.Bind(int(i + 1), values[at]))
                    return error;
            }
            return common::Error();
        },
        [&](sqldb::Statement& s) {
            auto id = s.Int(0);
            auto value = s.TextView(1);
            auto stamp = s.Timestamp(2);
            auto flags = host ? s.Int(3) : common::Result<std::int64_t>(0);
            for (auto* error : {&id.error, &value.error, &stamp.error, &flags.error})
                if (*error)
                    return *error;
            found(value.value, id.value, stamp.value, std::uint64_t(flags.value));
            return common::Error();
        });
}

// On success every slot in values has its id. The order matters: cache_ first, then known values,
// then one look-up for the rest, and an insert only for what none of them had. A value enters
// cache_ only once its id is known.
common::Error SqlPersistent::insertUniqueValues(std::size_t table, DayMap& values)
{
    const std::string_view name(value_tables[table].Name);
    auto& cache = cache_[table];
    std::vector<std::string_view> wanted, unknown;
    std::vector<Slot*> slots;
    for (auto& [value, slot] : values) {
        // A hit ends the work for this value: it gets neither a look-up nor a stamp update.
        const auto hit = cache.find(value);
        if (hit != cache.end()) {
            slot.id = hit->second;
            continue;
        }
        // Saves the look-up, but the value still goes into wanted because its stamp may have to
        // move forward.
        if (const auto* stored = known(table, value)) {
            slot.found = true;
            slot.id = stored->id;
            slot.stamp = stored->stamp;
        } else {
            unknown.push_back(value);
        }
        // wanted and slots run in parallel, and the pointers lead into values, so nothing may be
        // added to or removed from that map from here on.
        wanted.push_back(value);
        slots.push_back(&slot);
    }
    if (wanted.empty())
        return {};
    // One look-up of the batch's values, then one insert of the new ones.
    auto take = [&](std::string_view value, std::int64_t id, sqldb::Time stamp, std::uint64_t) {
        const auto at = values.find(value);
        // A returned value that is not a key of the batch is ignored; a slot left without a match
        // goes on to the insert.
        if (at == values.end())
            return;
        at->second.found = true;
        at->second.id = id;
        at->second.stamp = stamp;
    };
    if (!unknown.empty())
        if (auto error = lookup(Many::Get, table, unknown, take))
            return common::Error("Could not get value '" + std::string(unknown.front()) + "' from table '" +
                                 std::string(name) + "', reason '" + error.message() + "'");
    std::vector<std::string_view> missing;
    std::vector<Slot*> missing_slots;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        Slot& slot = *slots[k];
        if (!slot.found) {
            missing.push_back(wanted[k]);
            missing_slots.push_back(&slot);
            continue;
        }
        // The stamp only moves forward: a stored 3 May with a batch day of 5 May is updated, a
        // stored 5 May with a batch day of 3 May is left alone.
        if (slot.stamp < slot.day) {
            if (auto error = update_[table]->Exec({slot.day, slot.id}))
                return common::Error("Value '" + std::string(wanted[k]) + "' was not update in table '" +
                                     std::string(name) + "', reason '" + error.message() + "'");
            slot.stamp = slot.day;
        }
        cache.emplace(wanted[k], slot.id);
        keep_known(table, wanted[k], {slot.id, slot.stamp, 0});
    }
    if (missing.empty())
        return {};
    common::Error inserted;
    if (!remote()) {
        // SQLite: one prepared row per value, its id read back at once.
        for (std::size_t k = 0; k < missing.size() && !inserted; ++k) {
            inserted = insert_[table]->Exec({missing[k], missing_slots[k]->day});
            if (inserted)
                break;
            // Has to be read before the next insert, which would replace it.
            auto id = insert_[table]->LastInsertId();
            inserted = id.error;
            missing_slots[k]->id = id.value;
            cache.emplace(missing[k], id.value);
            keep_known(table, missing[k], {id.value, missing_slots[k]->day, 0});
        }
    } else {
        // MariaDB: many rows per statement, the ids sent back with them.
        inserted = in_chunks(
            Many::Insert, table, missing.size(),
            [&](sqldb::Statement& s, std::size_t first, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    // Row i takes places 2i+1 and 2i+2, counted from 1: the third row, i = 2,
                    // binds its value to 5 and its day to 6.
                    if (auto error = s.Bind(int(2 * i + 1), missing[first + i]))
                        return error;
                    if (auto error = s.Bind(int(2 * i + 2), missing_slots[first + i]->day))
                        return error;
                }
                return common::Error();
            },
            [&](sqldb::Statement& s) { return remember(s, table, &values, nullptr); });
    }
    if (inserted)
        return common::Error("Value '" + std::string(missing.front()) + "' was not inserted in table '" +
                             std::string(name) + "', reason '" + inserted.message() + "'");
    // remember passes over returned values that it cannot match, so an insert can succeed and
    // still leave a slot without an id. The test relies on an unset id being negative.
    for (std::size_t k = 0; k < missing.size(); ++k)
        if (missing_slots[k]->id < 0)
            return common::Error("Value '" + std::string(missing[k]) + "' was not inserted in table '" +
                                 std::string(name) + "', reason 'not found after the insert'");
    return {};
}

// Reads one row of "RETURNING id, value" and files the id under the matching key in the map that
// was passed and in cache_. The caller gives one map and null for the other. A value without a
// match is no error here.
common::Error SqlPersistent::remember(sqldb::Statement& s, std::size_t table, DayMap* values, HostMap* hosts)
{
    auto id = s.Int(0);
    if (id.error)
        return id.error;
    auto value = s.TextView(1);
    if (value.error)
        return value.error;
    if (values != nullptr) {
        const auto at = values->find(value.value);
        if (at != values->end()) {
            at->second.id = id.value;
            cache_[table].emplace(at->first, id.value);
        }
    } else if (hosts != nullptr) {
        const auto at = hosts->find(value.value);
        if (at != hosts->end()) {
            at->second.id = id.value;
            cache_[table].emplace(at->first, id.value);
        }
    }
    return {};
}

// Reduces one column to its distinct values. days_ must already hold the days of these same
// records. With slots given, entry i points at the slot of record i, so several records can share
// one; the pointers last only until values is next refilled.
common::Error SqlPersistent::insertValues(std::size_t table, std::size_t count, const Value& value,
                                          DayMap& values, std::vector<const Slot*>* slots)
{
    // A new map for every column: its order is the order new values get
    // their ids in.
    values = DayMap();
    if (slots != nullptr)
        slots->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto [it, added] = values.try_emplace(cut(value(i), table), Slot{days_[i]});
        // The latest day wins: records of 3, 5 and 4 May with the same value leave one slot with 5
        // May.
        if (!added && it->second.day < days_[i])
            it->second.day = days_[i];
        if (slots != nullptr)
            (*slots)[i] = &it->second;
    }
    return insertUniqueValues(table, values);
}

common::Error SqlPersistent::insertValueArray(std::size_t table, const Records& records)
{
    DayMap values;
    // Categories are collected across all records without a day of their own, so each slot gets
    // invalidDate; a repeated name keeps its first slot.
    for (const auto* r : records)
        for (const auto& name : r->Categories)
            values.try_emplace(name, Slot{invalidDate});
    return insertUniqueValues(table, values);
}

// names_ is appended to, not cleared, so the names of this call start at first: with 10 names
// held, record 2 has its name at index 12. All names are added before views of them are taken,
// since growth of the container could move the strings.
common::Error SqlPersistent::InsertUsers(const std::vector<SurfingRecord>& records)
{
    days_.resize(records.size());
    const std::size_t first = names_.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        days_[i] = day_of(records[i]);
        names_.push_back(normalizer_.Normalize(records[i].User_name));
    }
    DayMap values;
    if (auto error = insertValues(
            UserIp, records.size(), [&](std::size_t i) { return std::string_view(records[i].User_ip); },
            values, nullptr))
        return error;
    return insertValues(
        UserName, records.size(), [&](std::size_t i) { return std::string_view(names_[first + i]); }, values,
        nullptr);
}

common::Error SqlPersistent::InsertRecords(const Records& records, const Extractor& path,
                                           const Extractor& query)
{
    days_.resize(records.size());
    users_.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Filled anew although InsertUsers did the same, because records is the filtered selection
        // and its indexes no longer match the earlier ones.
        days_[i] = day_of(*records[i]);
        users_[i] = normalizer_.Normalize(records[i]->User_name);
    }
    // Each column has its own map and slot list, so the pointers of one column stay valid while
    // the next ones are processed.
    auto values = [&](Column column, std::size_t table, const Value& value) {
        return insertValues(table, records.size(), value, columns_[column], &slots_[column]);
    };
    auto field = [&](Column column, std::size_t table, std::string SurfingRecord::*member) {
        return values(column, table, [&](std::size_t i) { return std::string_view(records[i]->*member); });
    };
    // The chain stops at the first error, and the events are inserted only if every column before
    // them succeeded. Both scheme columns share one table, so the second finds the values of the
    // first in cache_.
    common::Error error;
    (error = field(ServerCol, Server, &SurfingRecord::Server)) ||
        (error = field(LevelCol, Level, &SurfingRecord::Level)) ||
        (error = field(MessageCol, Message, &SurfingRecord::Message)) ||
        (error = field(PolicyCol, Policy, &SurfingRecord::Policy)) ||
        (error = field(VerdictCol, Verdict, &SurfingRecord::Verdict)) ||
        (error = field(ModuleCol, ModuleTable, &SurfingRecord::Module)) ||
        (error = field(SchemeCol, Scheme, &SurfingRecord::Scheme)) ||
        (error = field(RefSchemeCol, Scheme, &SurfingRecord::Ref_scheme)) ||
        (error = field(MethodCol, Method, &SurfingRecord::Method)) ||
        (error = field(UserEuiCol, UserEui, &SurfingRecord::User_eui)) ||
        (error = field(MemberCol, Member, &SurfingRecord::Member)) ||
        (error = field(UserAgentCol, UserAgent, &SurfingRecord::User_agent)) ||
        (error = field(TldCol, Tld, &SurfingRecord::Tld)) ||
        (error = values(PathCol, Path, [&](std::size_t i) { return path(*records[i]); })) ||
        (error = values(QueryCol, Query, [&](std::size_t i) { return query(*records[i]); })) ||
        (error = insertValueArray(Categories, records)) ||
        (error = field(ContentTypeCol, ContentType, &SurfingRecord::Content_type)) ||
        (error = field(Param1Col, Param1, &SurfingRecord::Param1)) ||
        (error = field(Param2Col, Param2, &SurfingRecord::Param2)) || (error = insertHostValues(records)) ||
        (error = bulkInsertEvents(records, path, query));
    return error;
}

// Looks only in cache_ and never asks the database; -1 means that the value has not been resolved.
std::int64_t SqlPersistent::id_of(std::size_t table, std::string_view value) const
{
    const auto found = cache_[table].find(value);
    return found == cache_[table].end() ? -1 : found->second;
}

} // namespace monitoring
