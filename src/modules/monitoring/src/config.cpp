/*
 * Loads monitor.json into a Config and refuses settings the module cannot run with. NewConfig()
 * deserializes first, then checks the interval, the store's name and the backlog limit in turn,
 * returning at the first failure with an empty config and the error. Two lookups over module
 * numbers sit beside it: one turns an id into a name, the other folds the Store switches into a
 * bit mask.
 */
#include "monitoring/config.h"

#include "common/logging.h"

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

} // namespace

// An id absent from module_ids is no error; it still gives printable text.
std::string_view ModuleName(std::int64_t id)
{
    for (const auto& module : module_ids)
        if (module.Id == id)
            return module.Name;
    return "unknown";
}

// Some switches own several bits: with just StoreClean and StoreCategories on, the mask is 0x2 |
// 0x400 | 0x800 | 0x200000 = 0x200C02. With every switch off it is 0.
std::int64_t Modules::ReadModules() const
{
    const std::pair<bool, std::int64_t> switches[] = {
        {StoreClean, 0x2},
        {StoreAdblock, 0x4},
        {StorePrivacy, 0x8},
        {StoreAdultHeuristics, 0x10},
        {StoreAdultSafesearch, 0x40},
        {StoreAdultYoutube, 0x80},
        {StoreAdultPhrases, 0x100 | 0x400000 | 0x800000},
        {StoreAdultImage, 0x200},
        {StoreCategories, 0x400 | 0x800 | 0x200000},
        {StoreHttpSanitation, 0x1000},
        {StoreContentContentType, 0x2000},
        {StoreContentCharset, 0x4000},
        {StoreContentTransferEncoding, 0x8000},
        {StoreContentFileName, 0x10000},
        {StoreContentFileType, 0x20000},
        {StoreApps, 0x80000},
        {StoreSslbump, 0x100000},
    };
    std::int64_t mask = 0;
    for (const auto& [on, bits] : switches)
        if (on)
            mask |= bits;
    return mask;
}

common::Result<Config> NewConfig(const std::string& /*bin*/, const std::string& etc, const std::string& var,
                                 const std::string& /*distrib*/)
{
    const std::string path = etc + "/traffic/monitor.json";
    log().Info("Reading monitoring config file: %s...", path);
    Config config;
    if (auto error = common::Deserialize(path, config))
        return {{}, error};
    // The scan timer needs a period; zero would make the sources spin.
    if (config.UpdateInterval < 1)
        return {{},
                common::Error("update_interval in " + path + " must be at least 1 second, not " +
                              std::to_string(config.UpdateInterval))};
    // An enabled store that names no backend would drop every event.
    if (config.Persistent.Enable && config.Persistent.Active != "sqlite3" &&
        config.Persistent.Active != "mysql")
        return {{},
                common::Error("persistent.active in " + path + " names no store: \"" +
                              config.Persistent.Active + "\" (sqlite3 or mysql)")};
    // Checked even when the store is off, because the controller turns the limit into bytes either
    // way.
    if (config.Persistent.BacklogLimitMb < 1)
        return {{},
                common::Error("persistent.backlog_limit_mb in " + path + " must be at least 1, not " +
                              std::to_string(config.Persistent.BacklogLimitMb))};
    // The path is derived from var and replaces any value the file gave.
    if (config.Persistent.Active == "sqlite3")
        config.Persistent.SQLite.DatabasePath = var + "/db/monitor.sqlite";

    // The password is masked in a copy, so the log does not show it while the returned config
    // keeps the real one.
    Config shown = config;
    shown.Persistent.MySQL.Password = "****";
    log().Info("Successfully deserialized configuration file '%s' into '%s'", path,
               common::Verbatim{common::PrettyJson(shown)});
    return config;
}

} // namespace monitoring
