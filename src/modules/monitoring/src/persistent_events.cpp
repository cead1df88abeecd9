/*
 * Turns a batch of records into rows of monitor_event and inserts them in slices. The ids it reads
 * through slots_, hostSlots_ and refHostSlots_ must already have been filled in by the steps that
 * store values and hosts, with index i standing for the same record in each.
 */
#include "monitoring/persistent.h"
#include "persistent_detail.h"

#include <algorithm>

// The events themselves, in arrays of rows.

namespace monitoring {

using namespace persistent_detail;

common::Error SqlPersistent::bulkInsertEvents(const Records& records, const Extractor&, const Extractor&)
{
    constexpr std::size_t width = 34;
    eventParams_.clear();
    eventParams_.reserve(records.size() * width);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = *records[i];
        auto id = [&](Column column) { return slots_[column][i]->id; };
        // The order must match the column list in insert_event_head. The static_assert below
        // catches a missing or extra entry, but not two entries that changed places.
        const sqldb::Param row[] = {
            r.Iid,
            sqldb::Time(std::chrono::seconds(r.Timestamp)),
            std::string_view(r.Date),
            std::string_view(r.Time),
            std::int64_t(r.Hour),
            id(ServerCol),
            id(MessageCol),
            id_of(UserIp, cut(r.User_ip, UserIp)),
            id_of(UserName, cut(users_[i], UserName)),
            id(MemberCol),
            id(UserEuiCol),
            id(UserAgentCol),
            r.Size,
            r.Size_approx,
            r.Trusted,
            id(PolicyCol),
            id(ContentTypeCol),
            id(LevelCol),
            id(VerdictCol),
            std::int64_t(r.Offensive ? 1 : 0),
            std::int64_t(r.Unproductive ? 1 : 0),
            id(MethodCol),
            id(ModuleCol),
            id(Param1Col),
            id(Param2Col),
            id(SchemeCol),
            hostSlots_[i]->id,
            id(TldCol),
            id(PathCol),
            id(QueryCol),
            id(RefSchemeCol),
            refHostSlots_[i]->id,
            std::int64_t(r.CategoryFlags),
            r.ScanFlags,
        };
        static_assert(std::size(row) == width);
        eventParams_.insert(eventParams_.end(), std::begin(row), std::end(row));
    }
    common::Error inserted;
    // One prepared row: SQLite runs it once per event, which is cheaper
    // than one statement of hundreds of rows; MariaDB takes the rows as an
    // array, one round trip per event_rows events.
    for (std::size_t first = 0; first < records.size() && !inserted; first += event_rows) {
        // 1200 records go as 512, 512 and 176 rows; the second slice starts at parameter 512 * 34
        // = 17408. An empty batch skips the loop and succeeds.
        const std::size_t n = std::min(event_rows, records.size() - first);
        inserted = eventInsert_->ExecRows(
            std::span<const sqldb::Param>(eventParams_).subspan(first * width, n * width), width);
    }
    // Slices inserted before the failing one stay in the open transaction until the caller rolls
    // it back.
    if (inserted)
        return common::Error("Event was not inserted in table 'monitor_event', reason '" +
                             inserted.message() + "'");
    return {};
}

} // namespace monitoring
