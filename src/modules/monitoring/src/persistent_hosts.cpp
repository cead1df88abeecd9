/*
 * Gives each host named in a batch, as page or as referrer, one row in monitor_host and finds its
 * id. insertHostValues merges the records into one slot per host and keeps pointers to the slots;
 * insertUniqueHosts then fills in ids from this transaction's cache, from values remembered from
 * earlier batches or from the database, and inserts the rest. Rows found outside the cache pass
 * through refreshHost, which may renew their stamp and categories. The categories must be in the
 * cache first, as category_id looks them up there.
 */
#include "monitoring/persistent.h"
#include "persistent_detail.h"

#include <algorithm>
#include <map>

// Hosts and their categories: inserted once, refreshed when their categories
// change.

namespace monitoring {

using namespace persistent_detail;

common::Error SqlPersistent::insertHostValues(const Records& records)
{
    hosts_ = HostMap();
    hostSlots_.resize(records.size());
    refHostSlots_.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = *records[i];
        const auto day = days_[i];
        const auto host = sqldb::CutUtf8(r.Host, host_limit);
        auto& page = hosts_[host];
        page.info.host = host;
        if (page.info.date < day)
            page.info.date = day;
        // The page record of the latest day sets flags and categories; within a day the first one
        // wins. With days 3, 3 and 5, the first record fills them, the second changes nothing and
        // the third replaces them. categories points into the record, so the records must stay
        // alive while hosts_ is used.
        if (!page.info.page || page.info.page_date < day) {
            page.info.page = true;
            page.info.page_date = day;
            page.info.flags = r.CategoryFlags;
            page.info.categories = &r.Categories;
        }
        // These pointers are kept while later records still add hosts, so HostMap must not move
        // its elements on insertion.
        hostSlots_[i] = &page;
        refHostSlots_[i] = &page;
        if (r.Ref_host != r.Host) {
            // A referrer only gets its row and its stamp: the categories of
            // the page it led to are not its own.
            const auto referrer = sqldb::CutUtf8(r.Ref_host, host_limit);
            auto& ref = hosts_[referrer];
            ref.info.host = referrer;
            if (ref.info.date < day)
                ref.info.date = day;
            refHostSlots_[i] = &ref;
        }
    }
    return insertUniqueHosts(hosts_);
}

common::Error SqlPersistent::insertUniqueHosts(HostMap& hosts)
{
    auto& cache = cache_[Hosts];
    std::vector<std::string_view> wanted, unknown;
    std::vector<HostSlot*> slots;
    for (auto& [name, slot] : hosts) {
        // A hit was dealt with earlier in this transaction, so only its id is taken.
        const auto hit = cache.find(name);
        if (hit != cache.end()) {
            slot.id = hit->second;
            continue;
        }
        // A remembered host skips the look-up but still joins wanted, because its stamp or
        // categories may need a refresh.
        if (const auto* stored = known(Hosts, name)) {
            slot.found = true;
            slot.id = stored->id;
            slot.stamp = stored->stamp;
            slot.stored_flags = stored->flags;
        } else {
            unknown.push_back(name);
        }
        wanted.push_back(name);
        slots.push_back(&slot);
    }
    if (wanted.empty())
        return {};
    auto take = [&](std::string_view value, std::int64_t id, sqldb::Time stamp, std::uint64_t flags) {
        // A returned value that equals no host of the batch is ignored; a host left unfound is
        // inserted below.
        const auto at = hosts.find(value);
        if (at == hosts.end())
            return;
        at->second.found = true;
        at->second.id = id;
        at->second.stamp = stamp;
        at->second.stored_flags = flags;
    };
    if (!unknown.empty())
        if (auto error = lookup(Many::HostGet, Hosts, unknown, take))
            return common::Error("Could not get value '" + std::string(unknown.front()) +
                                 "' from table 'monitor_host', reason '" + error.message() + "'");
    std::vector<HostSlot*> missing;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        HostSlot& slot = *slots[k];
        if (!slot.found) {
            missing.push_back(&slot);
            continue;
        }
        // Runs before keep_known because it updates the slot's stamp and flags in place, and the
        // remembered copy must match the row.
        if (auto error = refreshHost(slot.info, slot.id, slot.stamp, slot.stored_flags))
            return error;
        cache.emplace(wanted[k], slot.id);
        keep_known(Hosts, wanted[k], {slot.id, slot.stamp, slot.stored_flags});
    }
    if (missing.empty())
        return {};
    // at is the number of parameters before this row, 11 per host: the third row has at = 22 and
    // binds 23 to 33. A host seen only as referrer gets flags 0 and null categories.
    auto bind_host = [&](sqldb::Statement& s, int at, const HostInfo& info) {
        common::Error error;
        (error = s.Bind(at + 1, info.host)) || (error = s.Bind(at + 2, info.date)) ||
            (error = s.Bind(at + 3, info.page ? std::int64_t(info.flags) : std::int64_t(0)));
        for (std::size_t c = 0; c < 8 && !error; ++c)
            error = s.Bind(at + 4 + int(c), category_id(info, c));
        return error;
    };
    common::Error inserted;
    if (!remote()) {
        // SQLite: one prepared row per host, its id read back at once.
        for (auto* slot : missing) {
            hostInsert_->Reset();
            if ((inserted = bind_host(*hostInsert_, 0, slot->info)))
                break;
            auto step = hostInsert_->Step();
            hostInsert_->Reset();
            if ((inserted = step.error))
                break;
            auto id = hostInsert_->LastInsertId();
            if ((inserted = id.error))
                break;
            slot->id = id.value;
            cache.emplace(slot->info.host, id.value);
            keep_known(Hosts, slot->info.host,
                       {id.value, slot->info.date, slot->info.page ? slot->info.flags : std::uint64_t(0)});
        }
    } else {
        // MariaDB: many rows per statement, the ids sent back with them.
        inserted = in_chunks(
            Many::HostInsert, Hosts, missing.size(),
            [&](sqldb::Statement& s, std::size_t first, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i)
                    if (auto error = bind_host(s, int(11 * i), missing[first + i]->info))
                        return error;
                return common::Error();
            },
            [&](sqldb::Statement& s) { return remember(s, Hosts, nullptr, &hosts); });
    }
    if (inserted)
        return common::Error("Value '" + std::string(missing.front()->info.host) +
                             "' was not inserted in table 'monitor_host', reason '" + inserted.message() +
                             "'");
    // Catches a host whose insert reported no error but brought back no id; a negative id means
    // none was assigned.
    for (const auto* slot : missing)
        if (slot->id < 0)
            return common::Error(
                "Value '" + std::string(slot->info.host) +
                "' was not inserted in table 'monitor_host', reason 'not found after the insert'");
    return {};
}

// The result is null for a referrer-only host, for a position past the end of its list, and for a
// category name without an id in the cache. With two categories, positions 2 to 7 are null.
sqldb::Param SqlPersistent::category_id(const HostInfo& info, std::size_t i) const
{
    if (!info.page || info.categories == nullptr || i >= info.categories->size())
        return sqldb::Null{};
    const auto found = cache_[Categories].find(std::string_view((*info.categories)[i]));
    if (found == cache_[Categories].end())
        return sqldb::Null{};
    return found->second;
}

common::Error SqlPersistent::refreshHost(const HostInfo& info, std::int64_t id, sqldb::Time& stamp,
                                         std::uint64_t& flags)
{
    // Changed flags are the sign that the categories changed. A page older than the stored stamp
    // must not overwrite newer ones: with stamp day 10 and a page of day 9, the categories stay,
    // and only an info.date after day 10 moves the stamp.
    if (info.page && flags != info.flags && !(info.page_date < stamp)) {
        const sqldb::Time day = std::max(info.date, stamp);
        if (auto error =
                hostUpdate_->Exec({day, std::int64_t(info.flags), category_id(info, 0), category_id(info, 1),
                                   category_id(info, 2), category_id(info, 3), category_id(info, 4),
                                   category_id(info, 5), category_id(info, 6), category_id(info, 7), id}))
            return common::Error("Categories '" + std::string(info.host) +
                                 "' was not updated in table 'monitor_host', reason '" + error.message() +
                                 "'");
        // stamp and flags are the caller's variables, changed only once the update succeeded.
        stamp = day;
        flags = info.flags;
        return {};
    }
    if (stamp < info.date) {
        if (auto error = hostStamp_->Exec({info.date, id}))
            return common::Error("Stamp '" + std::string(info.host) +
                                 "' was not updated in table 'monitor_host', reason '" + error.message() +
                                 "'");
        stamp = info.date;
    }
    return {};
}

} // namespace monitoring
