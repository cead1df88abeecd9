/*
 * Holds one row type per list in the report files, with plain members that start at zero or empty.
 * A loader such as loadRecords() in engine.h makes a fresh record for each row and fills it column
 * by column; dump() then passes the finished value to common::EncodeJson. The static JsonFields()
 * tables tie each written member to its key, and most derived records join their base's table to
 * their own with std::tuple_cat. TrafficMap converts itself instead, because its keys are data,
 * and a few types without a table serve only as working values during a run.
 */
#pragma once

// The records of the report files. Their JSON keys and key order are a file
// format: each record lists every key it writes, in order, the keys of the
// record it extends first. A record that declares a key its base already has
// writes it once, at its own place.

#include "common/json.h"
#include "reporting/report_time.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace reporting {

using common::Field;

// The day a record's date field holds when no query fills it: 0001-01-01.
inline Date zeroDate()
{
    // Only the seconds are set; whatever else a Date holds keeps its own default.
    Date day;
    // From 0001-01-01 to 1970-01-01 are 719162 days, and 719162 * 86400 = 62135596800, hence the
    // negative count of seconds. A 0 here would mean 1970-01-01 instead, which reads like a real
    // day.
    day.Time.Seconds = -62135596800;
    return day;
}

// The counters that most of the ICAP-side records start with. A member added here reaches the
// files only once it is also in the table below, and then it appears in each record that joins
// this table.
struct AggregatedInfo {
    std::int64_t Hits = 0;
    std::int64_t Offensive = 0;
    std::int64_t Unproductive = 0;
    std::int64_t Size = 0;
    std::int64_t Duration = 0; // filled by the Squid records only
    // Both rates are whole numbers, as Rate() in engine.h returns them: 1 of 3 gives 33, and a
    // total of 0 gives 0.
    std::int64_t HitsRate = 0;
    std::int64_t SizeRate = 0;

    // The order of this tuple, not the order of the members, decides the order of the keys. Moving
    // a member leaves the files alone; moving a Field changes every record that joins this table.
    static constexpr auto JsonFields()
    {
        using R = AggregatedInfo;
        return std::make_tuple(Field("hits", &R::Hits), Field("offensive", &R::Offensive),
                               Field("unproductive", &R::Unproductive), Field("size", &R::Size),
                               Field("duration", &R::Duration), Field("hits_rate", &R::HitsRate),
                               Field("size_rate", &R::SizeRate));
    }
};

// Adds the name that the counters belong to. A query can read it with Rows::Name(), which turns
// NULL or an empty text into "-".
struct ValueInfo : AggregatedInfo {
    std::string Value;

    // Calls the base's table by its qualified name, since this function hides it. The keys come
    // out as hits, offensive, unproductive, size, duration, hits_rate, size_rate, value.
    static constexpr auto JsonFields()
    {
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("value", &ValueInfo::Value)));
    }
};

struct CategoryInfo : ValueInfo {
    std::int64_t Id = 0;
    // The type is qualified because the member has the same name and would otherwise change what
    // Date means inside the struct. The initial value keeps a record whose query has no day column
    // at a fixed, recognizable date.
    reporting::Date Date = zeroDate();
    std::int64_t Tlds = 0;
    std::int64_t Ips = 0;
    std::int64_t Users = 0;
    std::int64_t Hosts = 0;
    std::int64_t Policies = 0;

    // The id comes between value and date here, while DayInfo goes straight from value to date, so
    // the two tables are not interchangeable.
    static constexpr auto JsonFields()
    {
        using R = CategoryInfo;
        return std::tuple_cat(ValueInfo::JsonFields(),
                              std::make_tuple(Field("id", &R::Id), Field("date", &R::Date),
                                              Field("tlds", &R::Tlds), Field("ips", &R::Ips),
                                              Field("users", &R::Users), Field("hosts", &R::Hosts),
                                              Field("policies", &R::Policies)));
    }
};

// The id of the day is kept beside the date so that code can use it in further queries; being
// absent from the table below is all that keeps it out of the files.
struct DayInfo : ValueInfo {
    std::int64_t DayId = 0; // internal, never written
    reporting::Date Date = zeroDate();
    std::int64_t Tlds = 0;
    std::int64_t Ips = 0;
    std::int64_t Users = 0;
    std::int64_t Hosts = 0;
    std::int64_t Policies = 0;

    static constexpr auto JsonFields()
    {
        using R = DayInfo;
        return std::tuple_cat(ValueInfo::JsonFields(),
                              std::make_tuple(Field("date", &R::Date), Field("tlds", &R::Tlds),
                                              Field("ips", &R::Ips), Field("users", &R::Users),
                                              Field("hosts", &R::Hosts), Field("policies", &R::Policies)));
    }
};

// Inherits DayInfo's table whole, so an hour row also carries value and date, and DayId stays
// unwritten here too. The hour is the last key.
struct HourInfo : DayInfo {
    std::int64_t Hour = 0;

    // Any key added to DayInfo lands before hour in this record as well.
    static constexpr auto JsonFields()
    {
        return std::tuple_cat(DayInfo::JsonFields(), std::make_tuple(Field("hour", &HourInfo::Hour)));
    }
};

// Shares its keys with ClientInfo's beginning, but ClientInfo spells them out itself, so a key
// added here does not appear there.
struct DomainClientInfo : ValueInfo {
    std::int64_t Id = 0;
    std::int64_t Policies = 0;

    static constexpr auto JsonFields()
    {
        using R = DomainClientInfo;
        return std::tuple_cat(ValueInfo::JsonFields(),
                              std::make_tuple(Field("id", &R::Id), Field("policies", &R::Policies)));
    }
};

// Its own duration stands after domains; the aggregated one is not written.
struct ClientInfo : DomainClientInfo {
    // Two durations exist in this record: the inherited Duration, which the table leaves out, and
    // ClientDuration, which is written as "duration". A loader that fills the inherited one loses
    // its value without any error.
    std::int64_t Domains = 0;
    std::int64_t ClientDuration = 0;

    // Lists the inherited members by hand, because joining the base's table would put a "duration"
    // key after size and a second one at the end. A key added to AggregatedInfo, ValueInfo or
    // DomainClientInfo must therefore be added here too.
    static constexpr auto JsonFields()
    {
        using R = ClientInfo;
        return std::make_tuple(Field("hits", &R::Hits), Field("offensive", &R::Offensive),
                               Field("unproductive", &R::Unproductive), Field("size", &R::Size),
                               Field("hits_rate", &R::HitsRate), Field("size_rate", &R::SizeRate),
                               Field("value", &R::Value), Field("id", &R::Id),
                               Field("policies", &R::Policies), Field("domains", &R::Domains),
                               Field("duration", &R::ClientDuration));
    }
};

// One domain's counters for a day. There is no name in it; DomainInfo adds that.
struct DomainDailyInfo : AggregatedInfo {
    reporting::Date Date = zeroDate();
    std::int64_t Policies = 0;
    std::int64_t Users = 0;
    std::int64_t Ips = 0;
    std::int64_t Hosts = 0;

    static constexpr auto JsonFields()
    {
        using R = DomainDailyInfo;
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("date", &R::Date), Field("policies", &R::Policies),
                                              Field("users", &R::Users), Field("ips", &R::Ips),
                                              Field("hosts", &R::Hosts)));
    }
};

struct DomainHourlyInfo : DomainDailyInfo {
    std::int64_t Hour = 0;

    static constexpr auto JsonFields()
    {
        return std::tuple_cat(DomainDailyInfo::JsonFields(),
                              std::make_tuple(Field("hour", &DomainHourlyInfo::Hour)));
    }
};

// Has a Value but is not a ValueInfo, so code written for ValueInfo& does not accept it. Its value
// and id follow the daily keys instead of standing right after the rates.
struct DomainInfo : DomainDailyInfo {
    std::string Value;
    std::int64_t Id = 0;

    static constexpr auto JsonFields()
    {
        using R = DomainInfo;
        return std::tuple_cat(DomainDailyInfo::JsonFields(),
                              std::make_tuple(Field("value", &R::Value), Field("id", &R::Id)));
    }
};

struct PolicyInfo : ValueInfo {
    std::int64_t Id = 0;
    reporting::Date Date = zeroDate();
    std::int64_t Domains = 0;
    std::int64_t Ips = 0;
    std::int64_t Users = 0;
    std::int64_t Hosts = 0;

    static constexpr auto JsonFields()
    {
        using R = PolicyInfo;
        return std::tuple_cat(ValueInfo::JsonFields(),
                              std::make_tuple(Field("id", &R::Id), Field("date", &R::Date),
                                              Field("domains", &R::Domains), Field("ips", &R::Ips),
                                              Field("users", &R::Users), Field("hosts", &R::Hosts)));
    }
};

// Holds the same counts as PolicyInfo without a name or id, and in another order: users, ips,
// hosts, domains.
struct PolicyDailyInfo : AggregatedInfo {
    reporting::Date Date = zeroDate();
    std::int64_t Users = 0;
    std::int64_t Ips = 0;
    std::int64_t Hosts = 0;
    std::int64_t Domains = 0;

    static constexpr auto JsonFields()
    {
        using R = PolicyDailyInfo;
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("date", &R::Date), Field("users", &R::Users),
                                              Field("ips", &R::Ips), Field("hosts", &R::Hosts),
                                              Field("domains", &R::Domains)));
    }
};

// Extends AggregatedInfo directly, so unlike CategoryHourlyInfo it has no date key, only the hour.
// Hosts and domains come before ips here, the reverse of the daily record's ips first.
struct PolicyHourlyInfo : AggregatedInfo {
    std::int64_t Hour = 0;
    std::int64_t Users = 0;
    std::int64_t Hosts = 0;
    std::int64_t Domains = 0;
    std::int64_t Ips = 0;

    static constexpr auto JsonFields()
    {
        using R = PolicyHourlyInfo;
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("hour", &R::Hour), Field("users", &R::Users),
                                              Field("hosts", &R::Hosts), Field("domains", &R::Domains),
                                              Field("ips", &R::Ips)));
    }
};

struct UserCategoryInfo : ValueInfo {
    std::int64_t Id = 0;

    static constexpr auto JsonFields()
    {
        return std::tuple_cat(ValueInfo::JsonFields(), std::make_tuple(Field("id", &UserCategoryInfo::Id)));
    }
};

struct UserDailyInfo : AggregatedInfo {
    reporting::Date Date = zeroDate();
    std::int64_t Policies = 0;
    std::int64_t Ips = 0;
    std::int64_t Hosts = 0;
    std::int64_t Domains = 0;

    static constexpr auto JsonFields()
    {
        using R = UserDailyInfo;
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("date", &R::Date), Field("policies", &R::Policies),
                                              Field("ips", &R::Ips), Field("hosts", &R::Hosts),
                                              Field("domains", &R::Domains)));
    }
};

// The hour record is not built on UserDailyInfo: it has no date, and it ends with a users count
// that the daily one lacks.
struct UserHourlyInfo : AggregatedInfo {
    std::int64_t Hour = 0;
    std::int64_t Policies = 0;
    std::int64_t Hosts = 0;
    std::int64_t Domains = 0;
    std::int64_t Ips = 0;
    std::int64_t Users = 0;

    static constexpr auto JsonFields()
    {
        using R = UserHourlyInfo;
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("hour", &R::Hour), Field("policies", &R::Policies),
                                              Field("hosts", &R::Hosts), Field("domains", &R::Domains),
                                              Field("ips", &R::Ips), Field("users", &R::Users)));
    }
};

struct CategoryDailyInfo : AggregatedInfo {
    reporting::Date Date = zeroDate();
    std::int64_t Policies = 0;
    std::int64_t Users = 0;
    std::int64_t Ips = 0;
    std::int64_t Hosts = 0;
    std::int64_t Domains = 0;

    static constexpr auto JsonFields()
    {
        using R = CategoryDailyInfo;
        return std::tuple_cat(AggregatedInfo::JsonFields(),
                              std::make_tuple(Field("date", &R::Date), Field("policies", &R::Policies),
                                              Field("users", &R::Users), Field("ips", &R::Ips),
                                              Field("hosts", &R::Hosts), Field("domains", &R::Domains)));
    }
};

// Keeps the date of the daily record, so a row names both its day and its hour.
struct CategoryHourlyInfo : CategoryDailyInfo {
    std::int64_t Hour = 0;

    static constexpr auto JsonFields()
    {
        return std::tuple_cat(CategoryDailyInfo::JsonFields(),
                              std::make_tuple(Field("hour", &CategoryHourlyInfo::Hour)));
    }
};

// One URL of a domain; id and timestamp stay 0 in the ICAP reports.
struct DomainUrlInfo {
    // Repeats the counters instead of extending AggregatedInfo: the base's table would put hits
    // before id and add a duration key.
    std::int64_t Id = 0;
    std::int64_t Timestamp = 0;
    std::string Host;
    std::string Path;
    std::string Query;
    std::int64_t Hits = 0;
    std::int64_t Offensive = 0;
    std::int64_t Unproductive = 0;
    std::int64_t Size = 0;
    std::int64_t HitsRate = 0;
    std::int64_t SizeRate = 0;

    static constexpr auto JsonFields()
    {
        using R = DomainUrlInfo;
        return std::make_tuple(Field("id", &R::Id), Field("timestamp", &R::Timestamp),
                               Field("host", &R::Host), Field("path", &R::Path), Field("query", &R::Query),
                               Field("hits", &R::Hits), Field("offensive", &R::Offensive),
                               Field("unproductive", &R::Unproductive), Field("size", &R::Size),
                               Field("hits_rate", &R::HitsRate), Field("size_rate", &R::SizeRate));
    }
};

// Sizes per UTC hour of each day, by the day's index from the report's start.
// Its members are written sorted by their names as text ("10" before "2").
struct TrafficMap {
    // The map itself runs in numeric order, 2 before 10, so the text order of the file has to come
    // from the conversion. The type does not fix the length of the vectors; check it before
    // indexing by hour.
    std::map<std::int64_t, std::vector<std::int64_t>> Days;

    // The keys are day indexes known only at run time, which a fixed JsonFields() tuple cannot
    // list.
    common::Json ToJson() const;
    common::Error FromJson(const common::Json& document);
};

struct SquidClientInfo {
    std::int64_t Id = 0;
    std::int64_t Hits = 0;
    std::int64_t Size = 0;
    std::string Value;
    std::int64_t Duration = 0;
    // Nested under the key "days_distribution", in the plural, unlike the member's name.
    TrafficMap DayDistribution;

    static constexpr auto JsonFields()
    {
        using R = SquidClientInfo;
        return std::make_tuple(Field("id", &R::Id), Field("hits", &R::Hits), Field("size", &R::Size),
                               Field("value", &R::Value), Field("duration", &R::Duration),
                               Field("days_distribution", &R::DayDistribution));
    }
};

struct SquidDayInfo {
    // Written as a plain number, not as a date: 0 is 1970-01-01 and 1 is 1970-01-02. The default
    // is thus a real day, and Hour's default is likewise a real hour.
    std::int64_t Day = 0; // days since the epoch
    std::int64_t Hour = 0;
    std::int64_t Duration = 0;
    std::int64_t Size = 0;
    std::int64_t Domains = 0;
    std::int64_t Users = 0;

    static constexpr auto JsonFields()
    {
        using R = SquidDayInfo;
        return std::make_tuple(Field("day", &R::Day), Field("hour", &R::Hour),
                               Field("duration", &R::Duration), Field("size", &R::Size),
                               Field("domains", &R::Domains), Field("users", &R::Users));
    }
};

struct SquidDomainInfo {
    std::int64_t Hits = 0;
    std::int64_t Users = 0;
    std::int64_t Size = 0;
    std::int64_t Duration = 0;
    std::string Value;
    std::int64_t Id = 0;

    static constexpr auto JsonFields()
    {
        using R = SquidDomainInfo;
        return std::make_tuple(Field("hits", &R::Hits), Field("users", &R::Users), Field("size", &R::Size),
                               Field("duration", &R::Duration), Field("value", &R::Value),
                               Field("id", &R::Id));
    }
};

struct SquidUserDomainUrlInfo {
    // Only the id of the host is stored, so a row gives no host name by itself.
    std::int64_t HostId = 0;
    std::int64_t Size = 0;
    std::int64_t Timestamp = 0;
    std::int64_t Duration = 0;

    static constexpr auto JsonFields()
    {
        using R = SquidUserDomainUrlInfo;
        return std::make_tuple(Field("host_id", &R::HostId), Field("size", &R::Size),
                               Field("timestamp", &R::Timestamp), Field("duration", &R::Duration));
    }
};

// A row of the per-domain user sums, folded into other records; never written.
struct SquidDomainUserInfo {
    std::int64_t DomainId = 0;
    std::int64_t UserId = 0;
    std::int64_t Size = 0;
    std::int64_t Duration = 0;
};

struct UserQueries {
    std::string Name;
    std::vector<std::string> Queries;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(Field("name", &UserQueries::Name), Field("queries", &UserQueries::Queries));
    }
};

struct Video {
    std::string Url;
    std::string Title;
    // A text here, whereas DomainUrlInfo and SquidUserDomainUrlInfo hold their timestamps as
    // integers.
    std::string Timestamp; // RFC 3339

    static constexpr auto JsonFields()
    {
        return std::make_tuple(Field("url", &Video::Url), Field("title", &Video::Title),
                               Field("timestamp", &Video::Timestamp));
    }
};

using Videos = std::vector<Video>;

struct UserVideos {
    std::string Name;
    // Qualified for the same reason as the Date members: the member takes the name of its type.
    reporting::Videos Videos;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(Field("name", &UserVideos::Name), Field("videos", &UserVideos::Videos));
    }
};

using CategoryInfos = std::vector<CategoryInfo>;
using CategoryDailyInfos = std::vector<CategoryDailyInfo>;
using CategoryHourlyInfos = std::vector<CategoryHourlyInfo>;
using ClientInfos = std::vector<ClientInfo>;
using DayInfos = std::vector<DayInfo>;
using DomainClientInfos = std::vector<DomainClientInfo>;
using DomainDailyInfos = std::vector<DomainDailyInfo>;
using DomainHourlyInfos = std::vector<DomainHourlyInfo>;
using DomainInfos = std::vector<DomainInfo>;
using DomainUrlInfos = std::vector<DomainUrlInfo>;
using HourInfos = std::vector<HourInfo>;
using PolicyInfos = std::vector<PolicyInfo>;
using PolicyDailyInfos = std::vector<PolicyDailyInfo>;
using PolicyHourlyInfos = std::vector<PolicyHourlyInfo>;
using UserCategoryInfos = std::vector<UserCategoryInfo>;
using UserDailyInfos = std::vector<UserDailyInfo>;
using UserHourlyInfos = std::vector<UserHourlyInfo>;
using AllVideos = std::vector<UserVideos>;

// The totals of one day, or an item's own totals. Never written as JSON.
struct hitsAndSize {
    // The zero defaults let a loader add to days[day] directly, since std::map creates a missing
    // entry with both counters at 0.
    std::int64_t hits = 0;
    std::int64_t size = 0;
};

// Per-day totals keyed by the day as YYYY-MM-DD; their sums are a report's
// totals. Computed anew at each call: the map holds one entry per day.
struct hitsAndSizeByDate {
    // With zero-padded YYYY-MM-DD keys the map's text order is also the order of the days.
    std::map<std::string, hitsAndSize> days;

    // Days holding 3 and 2 hits give 5. BaseReporter keeps this object by value, so each copied
    // reporter or provider sums its own map and does not see days added elsewhere later.
    std::int64_t Hits() const;
    std::int64_t Size() const;
};

} // namespace reporting
