/*
 * Builds day and hour summaries of the events in a period, either by letting the database group
 * them or by reading the events once and grouping them here. In the one-pass form, scan_events
 * hands over each row as numbers, a tally for each hour gathers sums and distinct ids, and the
 * tallies of a day are joined to make the day. This gives days and their hours from a single
 * query. The grouped queries suit callers that need their own ordering; the one-pass loaders
 * return days and hours in ascending order.
 */
#include "providers/days.h"

#include "common/logging.h"

#include <array>
#include <bit>
#include <map>
#include <vector>

namespace reporting {

namespace {

// The trailing comma is needed because the five counts follow directly. Together they fill columns
// 1 to 9, after the date or hour in column 0.
#define HV_FOUR_SUMS                                                                                         \
    "COUNT(id) AS hits, SUM(offensive) AS offensive, SUM(unproductive) AS unproductive, "                    \
    "SUM(size_approx) AS size, "
// The order policies, hosts, tlds, users, ips is shared by read_sums, by the event columns and by
// the id sets of tally; a change has to be made in all of them.
#define HV_FIVE_COUNTS                                                                                       \
    "COUNT(DISTINCT policy_id) AS policies, COUNT(DISTINCT host_id) AS hosts, COUNT(DISTINCT tld_id) AS "    \
    "tlds, "                                                                                                 \
    "COUNT(DISTINCT user_name_id) AS users, COUNT(DISTINCT user_ip_id) AS ips "

// The events the one-pass loaders read: the columns the day and hour lists
// sum and count, hour first. In day order, the day loader keeps only the
// current day's groups; the date index that selects the period gives that
// order without a sort.
#define HV_EVENT_COLUMNS                                                                                     \
    "SELECT date, hour, offensive, unproductive, size_approx, policy_id, host_id, tld_id, user_name_id, "    \
    "user_ip_id FROM monitor_event WHERE date >= '%s' AND date <= '%s' {{EVENT_FILTER}}"

// The events queries take only start and end, while the list queries also take an ordering. The
// ORDER BY of "dayEvents" is part of how loadDaysWithHours works: it closes a day as soon as the
// date changes.
const QueryMap days_queries = {
    {"dayEvents", HV_EVENT_COLUMNS " ORDER BY date"},
    {"hourEvents", HV_EVENT_COLUMNS},
    {"dayList", "SELECT date, " HV_FOUR_SUMS HV_FIVE_COUNTS "FROM monitor_event "
                "WHERE date >= '%s' AND date <= '%s' {{EVENT_FILTER}} GROUP BY date ORDER BY %s"},
    {"hourList", "SELECT hour, " HV_FOUR_SUMS HV_FIVE_COUNTS "FROM monitor_event "
                 "WHERE date >= '%s' AND date <= '%s' {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
};

const QueryMap day_queries = {
    {"hours", "SELECT hour as hour, " HV_FOUR_SUMS HV_FIVE_COUNTS "FROM monitor_event "
              "WHERE date = '%s' {{EVENT_FILTER}} GROUP BY hour ORDER BY %s"},
};

#undef HV_FOUR_SUMS
#undef HV_FIVE_COUNTS
#undef HV_EVENT_COLUMNS

// Columns 1 to 9: the four sums and the five counts, rated against `total`.
common::Error read_sums(Rows& rows, DayInfo& record, const hitsAndSize& total)
{
    common::Error error;
    // Each column number is paired with the field it fills, and the first failed read ends the
    // loop. The pairs must share one type for the list to compile, so a field of another integer
    // type cannot be added here as it is.
    for (auto [column, field] :
         {std::pair{1, &record.Hits}, std::pair{2, &record.Offensive}, std::pair{3, &record.Unproductive},
          std::pair{4, &record.Size}, std::pair{5, &record.Policies}, std::pair{6, &record.Hosts},
          std::pair{7, &record.Tlds}, std::pair{8, &record.Users}, std::pair{9, &record.Ips}})
        if ((error = readInto(rows.Int(column), *field)))
            return error;
    // The rates need hits and size, so they come after the reads.
    record.HitsRate = Rate(record.Hits, total.hits);
    record.SizeRate = Rate(record.Size, total.size);
    return {};
}

common::Error read_hour(Rows& rows, HourInfo& record, const hitsAndSize& total)
{
    if (auto error = readInto(rows.Int(0), record.Hour))
        return error;
    return read_sums(rows, record, total);
}

// A set of ids in one open-addressed table: adding an id seen before, what
// nearly every event does, neither allocates nor follows a pointer.
class id_set {
public:
    void insert(std::int64_t id)
    {
        // The table grows before it is more than half full, so place always meets a free slot and
        // its search ends. An empty table grows to 16 slots on the first insert; with 8 ids in 16
        // slots the next insert gives 18 > 16 and doubles it. The check does not look whether the
        // id is already there, so a repeated id can also trigger it.
        if ((count_ + 1) * 2 > ids_.size())
            grow();
        place(id);
    }

    void insert_all(const id_set& other)
    {
        for (std::size_t i = 0; i < other.ids_.size(); ++i)
            if (other.used_[i] != 0)
                insert(other.ids_[i]);
    }

    std::size_t size() const { return count_; }

private:
    void place(std::int64_t id)
    {
        // The size is a power of two, so size - 1 works as a mask that wraps the search: with 16
        // slots, slot 15 is followed by slot 0.
        const std::size_t mask = ids_.size() - 1;
        // The product spreads the ids, and the shift keeps just enough top bits for a slot number:
        // with 16 slots shift_ is 60, which leaves 4 bits, 0 to 15. A taken slot sends the search
        // to the next one until it meets the id or a free slot.
        for (std::size_t at = (static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> shift_;;
             at = (at + 1) & mask) {
            if (used_[at] == 0) {
                used_[at] = 1;
                ids_[at] = id;
                ++count_;
                return;
            }
            if (ids_[at] == id)
                return;
        }
    }

    void grow()
    {
        // After the swaps the members hold the new, empty table and the locals the old one, whose
        // ids are placed again because their slots depend on the size.
        std::vector<std::int64_t> ids(ids_.empty() ? 16 : ids_.size() * 2);
        std::vector<std::uint8_t> used(ids.size(), 0);
        ids.swap(ids_);
        used.swap(used_);
        // For 32 slots countr_zero gives 5 and the shift becomes 59. It must be set before place
        // is called below.
        shift_ = 64 - std::countr_zero(ids_.size());
        // place counts each id it stores, so the count starts again from zero.
        count_ = 0;
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (used[i] != 0)
                place(ids[i]);
    }

    std::vector<std::int64_t> ids_;
    // Marks the taken slots of ids_. A separate flag is needed because any number, 0 included, can
    // be an id.
    std::vector<std::uint8_t> used_;
    // A shift by 64 would be undefined, but it is not reached: the first insert grows the table
    // and sets a smaller value before place runs.
    int shift_ = 64;
    std::size_t count_ = 0;
};

// The four sums and the distinct ids of the five counts of a group of
// events: what the grouping queries compute, kept so that groups can be
// joined (the hours of a day make the day).
struct tally {
    std::int64_t hits = 0;
    std::int64_t offensive = 0;
    std::int64_t unproductive = 0;
    std::int64_t size = 0;
    // Policies, hosts, tlds, users and ips, in the order of the five counts.
    std::array<id_set, 5> ids;

    // `event`: columns 1 to 9 of an events row.
    void add(const std::array<std::int64_t, 9>& event)
    {
        // One event is one hit. In the row, event[0] is the hour, 1 to 3 are offensive,
        // unproductive and size, and 4 to 8 the ids: {14, 0, 1, 2048, 2, 31, 7, 5, 9} adds 2048 to
        // size and policy 2 to ids[0].
        ++hits;
        offensive += event[1];
        unproductive += event[2];
        size += event[3];
        for (std::size_t i = 0; i < ids.size(); ++i)
            ids[i].insert(event[4 + i]);
    }

    void join(const tally& other)
    {
        hits += other.hits;
        offensive += other.offensive;
        unproductive += other.unproductive;
        size += other.size;
        // The ids are merged, not their counts added: a user seen at 9 and again at 10 counts once
        // for the day.
        for (std::size_t i = 0; i < ids.size(); ++i)
            ids[i].insert_all(other.ids[i]);
    }

    void fill(DayInfo& record, const hitsAndSize& total) const
    {
        record.Hits = hits;
        record.Offensive = offensive;
        record.Unproductive = unproductive;
        record.Size = size;
        // The size of each set is its distinct count. The pairs follow the order of ids. The date
        // or hour of the record is left to the caller.
        for (auto [field, set] : {std::pair{&record.Policies, &ids[0]}, std::pair{&record.Hosts, &ids[1]},
                                  std::pair{&record.Tlds, &ids[2]}, std::pair{&record.Users, &ids[3]},
                                  std::pair{&record.Ips, &ids[4]}})
            *field = static_cast<std::int64_t>(set->size());
        record.HitsRate = Rate(hits, total.hits);
        record.SizeRate = Rate(size, total.size);
    }
};

using hourTallies = std::map<std::int64_t, tally>;

HourInfos hour_records(const hourTallies& hours, const hitsAndSize& total)
{
    HourInfos out;
    out.reserve(hours.size());
    // The map is sorted by hour, so the records come out in ascending order. An hour without
    // events has no record.
    for (const auto& [hour, sums] : hours) {
        HourInfo record{};
        record.Hour = hour;
        sums.fill(record, total);
        out.push_back(std::move(record));
    }
    return out;
}

// Runs the named events query and hands each row, read as its nine numbers,
// to `take` (Rows&, numbers) -> Error; failures are logged with `messages`.
template <typename Take>
common::Error scan_events(const ProviderBase& provider, const std::string& name, const LoadMessages& messages,
                          Take&& take)
{
    // One buffer is reused for every row, so take must copy whatever it wants to keep.
    std::array<std::int64_t, 9> event{};
    // Streamed: a period's events would otherwise all be held in the client at once.
    return forEachRow(
        provider, name, {provider.start, provider.end}, messages, BadRow::EndsLoad,
        [&](Rows& rows) -> common::Error {
            common::Error error;
            // Column 0 holds the date and is left for take to read if it needs it; column i + 1
            // goes to event[i]. The loop stops at the first column that fails.
            for (std::size_t i = 0; i < event.size() && !error; ++i)
                error = readInto(rows.Int(static_cast<int>(i) + 1), event[i]);
            return error ? error : take(rows, event);
        },
        {}, true);
}

hitsAndSize whole_of(const hitsAndSizeByDate* total, const hitsAndSize& read)
{
    // Without a total from the caller, what was read serves as the whole, so the rates become
    // shares of the filtered events.
    return total != nullptr ? hitsAndSize{total->Hits(), total->Size()} : read;
}

} // namespace

daysDataProvider::daysDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, days_queries, limit, std::move(filter))
{
}

common::Result<DayInfos> daysDataProvider::loadDayList(const hitsAndSizeByDate& total,
                                                       const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<DayInfo>(*this, "dayList", {start, end, ordering},
                                {"Error loading day list '%s'", "Error during loading day list '%s'",
                                 "Error after loading day list '%s'"},
                                [&](Rows& rows, DayInfo& record) -> common::Error {
                                    if (auto error = readInto(rows.Day(0), record.Date))
                                        return error;
                                    return read_sums(rows, record, whole);
                                });
}

common::Result<HourInfos> daysDataProvider::loadHours(const hitsAndSizeByDate& total,
                                                      const std::string& ordering) const
{
    const hitsAndSize whole{total.Hits(), total.Size()};
    return loadRecords<HourInfo>(
        *this, "hourList", {start, end, ordering},
        {"Error loading hour list '%s'", "Error during loading hour list '%s'",
         "Error after loading hour list '%s'"},
        [&](Rows& rows, HourInfo& record) { return read_hour(rows, record, whole); });
}

common::Result<std::vector<dayWithHours>>
daysDataProvider::loadDaysWithHours(const hitsAndSizeByDate* total) const
{
    std::vector<dayWithHours> out;
    hitsAndSize read;
    // The date text of the day being gathered. That day is the last entry of out, and its tallies
    // are in hours until close_day turns them into records.
    std::string day_text;
    hourTallies hours;
    // A day ends when the rows reach the next one: its hours are rated
    // against the day itself, the day against the period once it is read.
    auto close_day = [&] {
        // No tallies means no open day, as before the first row or when the period has no events;
        // out.back() would then not exist.
        if (hours.empty())
            return;
        tally day;
        for (const auto& [hour, sums] : hours)
            day.join(sums);
        auto& done = out.back();
        // The total of the period may not be known yet, so the rates set here are provisional and
        // are replaced after the scan.
        day.fill(done.day, {});
        done.hours = hour_records(hours, {day.hits, day.size});
        read.hits += day.hits;
        read.size += day.size;
        // Emptying the map is also what marks that no day is open.
        hours.clear();
    };
    auto error = scan_events(*this, "dayEvents",
                             {"Error loading day list '%s'", "Error during loading day list '%s'",
                              "Error after loading day list '%s'"},
                             [&](Rows& rows, const std::array<std::int64_t, 9>& event) -> common::Error {
                                 auto text = rows.Text(0);
                                 if (text.error)
                                     return text.error;
                                 // Comparing the raw text spares parsing the date on each row.
                                 // Without rows in date order, a date that came back later would
                                 // get a second entry.
                                 if (hours.empty() || text.value != day_text) {
                                     // The old day must be closed before the new entry is added,
                                     // since close_day writes to out.back().
                                     close_day();
                                     out.emplace_back();
                                     if (auto error = readInto(rows.Day(0), out.back().day.Date))
                                         return error;
                                     day_text = std::move(text.value);
                                 }
                                 hours[event[0]].add(event);
                                 return {};
                             });
    if (error)
        return {{}, error};
    // No later row follows the last day, so it is closed here; without this call its counts and
    // hours would stay empty.
    close_day();
    // With days of 30 and 10 hits and no total given, whole.hits is 40 and the first day is rated
    // as Rate(30, 40).
    const hitsAndSize whole = whole_of(total, read);
    for (auto& entry : out) {
        entry.day.HitsRate = Rate(entry.day.Hits, whole.hits);
        entry.day.SizeRate = Rate(entry.day.Size, whole.size);
    }
    return out;
}

common::Result<HourInfos> daysDataProvider::loadHoursInOnePass(const hitsAndSizeByDate* total) const
{
    hourTallies hours;
    hitsAndSize read;
    auto error = scan_events(*this, "hourEvents",
                             {"Error loading hour list '%s'", "Error during loading hour list '%s'",
                              "Error after loading hour list '%s'"},
                             [&](Rows&, const std::array<std::int64_t, 9>& event) -> common::Error {
                                 // The rows may come in any order, because the map keeps a tally
                                 // for each hour until the scan ends. The first event of an hour
                                 // creates its tally.
                                 hours[event[0]].add(event);
                                 ++read.hits;
                                 read.size += event[3];
                                 return {};
                             });
    if (error)
        return {{}, error};
    return hour_records(hours, whole_of(total, read));
}

dayDataProvider::dayDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string day,
                                 hitsAndSize total, std::string filter)
    : ProviderBase(reporter, day_queries, limit, std::move(filter)), value(std::move(day)), dayTotal(total)
{
}

common::Result<HourInfos> dayDataProvider::loadHours(const std::string& ordering) const
{
    // The query takes the day itself and the ordering, not the period's bounds. Its hours are
    // rated against the day's total, as loadDaysWithHours does with the total it sums up itself.
    return loadRecords<HourInfo>(
        *this, "hours", {value, ordering},
        {"Cannot load hours '%s'", "Error during loading hours '%s'", "Error after loading hours '%s'"},
        [&](Rows& rows, HourInfo& record) { return read_hour(rows, record, dayTotal); });
}

} // namespace reporting
