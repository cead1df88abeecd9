#pragma once

#include "common/error.h"
#include "common/json.h"
#include "module_table/modules.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace monitoring {

// The single-bit id of the filter module that decided a transaction.
struct ModuleId {
    std::int64_t Id;
    std::string_view Name;
};

// Every id the records know, with the name the access log and the databases
// show (from the filter's module table); any other value is "unknown".
inline constexpr auto module_ids = [] {
    std::array<ModuleId, module_table::rows.size()> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = {module_table::rows[i].bit, module_table::rows[i].log_name};
    return ids;
}();

std::string_view ModuleName(std::int64_t id);

// The "store_" switches of one sink; their keys stand directly in the
// sink's section of monitor.json.
struct Modules {
    bool Enable = false;
    bool StoreAdblock = false;
    bool StoreAdultHeuristics = false;
    bool StoreAdultImage = false;
    bool StoreAdultPhrases = false;
    bool StoreAdultSafesearch = false;
    bool StoreAdultYoutube = false;
    bool StoreApps = false;
    bool StoreCategories = false;
    bool StoreClean = false;
    bool StoreContentCharset = false;
    bool StoreContentContentType = false;
    bool StoreContentFileName = false;
    bool StoreContentFileSize = false;
    bool StoreContentFileType = false;
    bool StoreContentTransferEncoding = false;
    bool StoreHttpSanitation = false;
    bool StorePrivacy = false;
    bool StoreSslbump = false;
    bool StoreQuery = false; // the sink writes the query part of URLs
    bool StorePath = false;  // the sink writes the path part of URLs

    // The module ids this sink keeps. `Enable`, `StoreQuery`, `StorePath`
    // and `StoreContentFileSize` add nothing.
    std::int64_t ReadModules() const;
};

namespace detail {

// The 21 switch fields as fields of the section record `Section`.
template <typename Section>
constexpr auto ModuleFields()
{
    using common::Field;
    return std::make_tuple(
        Field<Section, bool>("enable", &Section::Enable),
        Field<Section, bool>("store_adblock", &Section::StoreAdblock),
        Field<Section, bool>("store_adult_heuristics", &Section::StoreAdultHeuristics),
        Field<Section, bool>("store_adult_image", &Section::StoreAdultImage),
        Field<Section, bool>("store_adult_phrases", &Section::StoreAdultPhrases),
        Field<Section, bool>("store_adult_safesearch", &Section::StoreAdultSafesearch),
        Field<Section, bool>("store_adult_youtube", &Section::StoreAdultYoutube),
        Field<Section, bool>("store_apps", &Section::StoreApps),
        Field<Section, bool>("store_categories", &Section::StoreCategories),
        Field<Section, bool>("store_clean", &Section::StoreClean),
        Field<Section, bool>("store_content_charset", &Section::StoreContentCharset),
        Field<Section, bool>("store_content_content_type", &Section::StoreContentContentType),
        Field<Section, bool>("store_content_file_name", &Section::StoreContentFileName),
        Field<Section, bool>("store_content_file_size", &Section::StoreContentFileSize),
        Field<Section, bool>("store_content_file_type", &Section::StoreContentFileType),
        Field<Section, bool>("store_content_transfer_encoding", &Section::StoreContentTransferEncoding),
        Field<Section, bool>("store_http_sanitation", &Section::StoreHttpSanitation),
        Field<Section, bool>("store_privacy", &Section::StorePrivacy),
        Field<Section, bool>("store_sslbump", &Section::StoreSslbump),
        Field<Section, bool>("store_query", &Section::StoreQuery),
        Field<Section, bool>("store_path", &Section::StorePath));
}

} // namespace detail

struct PersistentSqliteConfig {
    std::int64_t Dummy = 0;
    std::string DatabasePath;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("dummy", &PersistentSqliteConfig::Dummy),
                               common::Field("DatabasePath", &PersistentSqliteConfig::DatabasePath));
    }
};

struct PersistentMySQLConfig {
    std::string Name;
    std::string User;
    std::string Password;
    std::string Protocol;
    std::string Host;
    std::int64_t Port = 0;
    std::string Params;

    static constexpr auto JsonFields()
    {
        using R = PersistentMySQLConfig;
        return std::make_tuple(common::Field("name", &R::Name), common::Field("user", &R::User),
                               common::Field("password", &R::Password),
                               common::Field("protocol", &R::Protocol), common::Field("host", &R::Host),
                               common::Field("port", &R::Port), common::Field("params", &R::Params));
    }
};

// The cron fields of the database purge job.
struct Schedule {
    std::string Dom;
    std::string Dow;
    std::string Hour;
    std::string Min;
    std::string Month;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("dom", &Schedule::Dom), common::Field("dow", &Schedule::Dow),
                               common::Field("hour", &Schedule::Hour), common::Field("min", &Schedule::Min),
                               common::Field("month", &Schedule::Month));
    }
};

struct PersistentConfig : Modules {
    std::string Active; // "sqlite3" or "mysql"
    PersistentSqliteConfig SQLite;
    PersistentMySQLConfig MySQL;
    std::int64_t Purge = 0;
    Schedule PurgeSchedule;
    // MiB of event files kept for the store while it cannot be written;
    // beyond, the oldest are removed.
    std::int64_t BacklogLimitMb = 1024;

    static constexpr auto JsonFields()
    {
        using R = PersistentConfig;
        return std::tuple_cat(
            detail::ModuleFields<R>(),
            std::make_tuple(common::Field("active", &R::Active), common::Field("sqlite3", &R::SQLite),
                            common::Field("mysql", &R::MySQL), common::Field("purge", &R::Purge),
                            common::Field("purge_schedule", &R::PurgeSchedule),
                            common::Field("backlog_limit_mb", &R::BacklogLimitMb)));
    }
};

struct RealTimeConfig : Modules {
    std::int64_t CountLimit = 0; // 0: no limit

    static constexpr auto JsonFields()
    {
        return std::tuple_cat(
            detail::ModuleFields<RealTimeConfig>(),
            std::make_tuple(common::Field("limit_record_count", &RealTimeConfig::CountLimit)));
    }
};

struct SysLogConfig : Modules {
    static constexpr auto JsonFields() { return detail::ModuleFields<SysLogConfig>(); }
};

struct AccessLogConfig : Modules {
    static constexpr auto JsonFields() { return detail::ModuleFields<AccessLogConfig>(); }
};

// <Etc>/traffic/monitor.json. Every key is optional and defaults to zero.
struct Config {
    bool NormalizeUserName = false;
    bool AnonymizeUserName = false;
    std::int64_t UpdateInterval = 0; // seconds between two scans of the event folder
    PersistentConfig Persistent;
    RealTimeConfig Realtime;
    SysLogConfig SysLog;
    AccessLogConfig AccessLog;

    static constexpr auto JsonFields()
    {
        using R = Config;
        return std::make_tuple(common::Field("history_normalize_names", &R::NormalizeUserName),
                               common::Field("history_anonymize_names", &R::AnonymizeUserName),
                               common::Field("update_interval", &R::UpdateInterval),
                               common::Field("persistent", &R::Persistent),
                               common::Field("realtime", &R::Realtime), common::Field("syslog", &R::SysLog),
                               common::Field("accesslog", &R::AccessLog));
    }
};

// Reads <etc>/traffic/monitor.json. Fails on a file that cannot be read or
// decoded, on an update_interval below one second and on a
// persistent.backlog_limit_mb below one.
common::Result<Config> NewConfig(const std::string& bin, const std::string& etc, const std::string& var,
                                 const std::string& distrib);

} // namespace monitoring
