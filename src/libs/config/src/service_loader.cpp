/*
 * Turns the per-policy feature switches into the concrete file paths and settings of a
 * service_config. The load method runs one module loader after another; most first ask whether
 * some policy wants the feature and leave their output untouched if none does. Data flows both
 * ways: policies decide which paths are gathered, and an empty result for ads, privacy or custom
 * categories is written back into the policies. Settings are read from etc/trelvik, while the data
 * files lie under var/spool. Problems surface as exceptions, so a caller that catches one may hold
 * a partly filled config.
 */
#include "config/service_loader.h"

#include "config/json.h"
#include "config/json_reader.h"
#include "config/loader.h"
#include "kernel_daemon/file_reader.h"
#include "kernel_daemon/predefined_paths.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace cfg {
namespace fs = std::filesystem;

namespace {

// An empty policy list gives false, so the loaders guarded by this return early instead of reading
// their settings.
template <typename Pred>
bool any_policy(const std::list<br::policy>& policies, Pred pred)
{
    return std::any_of(policies.begin(), policies.end(), pred);
}

// The error_code overload keeps a failed query, such as a denied directory, from throwing: it
// counts as "not there", and the caller decides whether that is fatal.
bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

service_loader::service_loader(std::string etc, std::string var, std::string temp)
    : path_etc(std::move(etc)), path_var(std::move(var)), path_temp(std::move(temp))
{
}

// Both arguments are modified. Each write-back to the policies must follow the loader that fills
// the matching set, since the loader reads the very flag that may then be cleared.
void service_loader::load(std::list<br::policy>& policies, hv::service_config& config) const
{
    config.temp_dir = path_temp;

    load_module_adblock(policies, config.adblock_files);
    // A policy can ask for ad blocking while every list entry is disabled. With no list to apply,
    // the flag is dropped in all policies, so block_ads is not left on with an empty set.
    if (config.adblock_files.empty())
        for (auto& p : policies)
            p.block_ads = false;
    load_module_privacy(policies, config.privacy_files);
    if (config.privacy_files.empty())
        for (auto& p : policies)
            p.protect_privacy = false;
    load_module_youtube(policies, config.yt_comments_file, config.yt_suggestions_file, config.yt_other_file);

    // Must stay ahead of front(), which is undefined on an empty list. The loaders above cope with
    // an empty list, so this is where it is rejected.
    if (policies.empty())
        throw std::runtime_error(
            "config_storage::service_loader - cannot set hvytgd daemon port because policies are empty");
    // One port serves the whole service, so the first policy in the list decides it; reordering
    // policies can change the port.
    config.ytgd_port = policies.front().rule_youtube.daemon_port;
    config.yt_seed_file =
        zr::join_path(zr::join_path(zr::join_path(path_var, "spool"), "youtube_cache"), "videos.json");

    load_module_adult_phrases(policies, config.phrases_files, config.phrases_count_type);
    load_module_adult_image(policies, config.image_classifier_file, config.image_skin_model_file);
    load_module_categories(policies, config.categories_db);
    if (config.categories_db.empty())
        throw std::runtime_error(
            "config_storage::service_loader - cannot load the path to categories database");

    load_module_custom(policies, config.custom_dirs);
    // Clears the names only when no folder at all was found. If one of two named folders exists,
    // both names stay in the policies.
    if (config.custom_dirs.empty())
        for (auto& p : policies)
            p.custom_categories.clear();

    // One interested policy is enough to add each of these paths. They are added without a look at
    // the disk, unlike the subscription lists.
    const auto spool = zr::join_path(path_var, "spool");
    if (any_policy(policies, [](const br::policy& p) { return !p.rule_files.file_types.empty(); }))
        config.content_dbs.insert(zr::join_path(zr::join_path(spool, "files"), "content.sqlite"));
    if (any_policy(policies, [](const br::policy& p) { return p.rule_adult.block_iwf; }))
        config.iwf_files.insert(zr::join_path(zr::join_path(spool, "iwf"), "iwflist.dat"));
    if (any_policy(policies, [](const br::policy& p) { return p.rule_categories.block_ctiru; }))
        config.ctiru_files.insert(zr::join_path(zr::join_path(spool, "ctiru"), "ctiru.dat"));

    load_bypass(policies, config.bypass_tokens);
}

namespace {

// Shared by the ad-block and privacy lists: one file per enabled entry.
void load_subscriptions(const std::string& settings, const std::string& folder, const std::string& who,
                        const std::string& kind, std::set<std::string>& files)
{
    for (const auto& item : json::array::from_file(settings)) {
        const auto entry = static_cast<json::object>(item);
        // Skipped before the name is looked at, so a disabled entry with a bad name or a missing
        // file does not stop the load.
        if (!json::get_bool(entry, "enable"))
            continue;
        const auto name = json::get_string(entry, "name");
        // The name becomes a file under var/spool: it must stay there.
        if (!is_plain_name(name))
            throw std::runtime_error(who + " - " + kind + " subscription name '" + name + "' in file '" +
                                     settings + "' is not a plain file name");
        const auto path = zr::join_path(folder, name + ".txt");
        // An enabled list without its file aborts the whole load. For example, an enabled adblock
        // entry named "basic" needs var/spool/adblock/basic.txt.
        if (!exists(path))
            throw std::runtime_error(who + " - " + kind + " subscription '" + path +
                                     "' is not accessible or does not exist");
        files.insert(path);
    }
}

} // namespace

void service_loader::load_module_adblock(const std::list<br::policy>& policies,
                                         std::set<std::string>& files) const
{
    if (!any_policy(policies, [](const br::policy& p) { return p.block_ads; }))
        return;
    load_subscriptions(zr::join_path(zr::join_path(path_etc, "trelvik"), "adblock.json"),
                       zr::join_path(zr::join_path(path_var, "spool"), "adblock"), "load_module_adblock",
                       "adblock", files);
}

void service_loader::load_module_privacy(const std::list<br::policy>& policies,
                                         std::set<std::string>& files) const
{
    if (!any_policy(policies, [](const br::policy& p) { return p.protect_privacy; }))
        return;
    load_subscriptions(zr::join_path(zr::join_path(path_etc, "trelvik"), "privacy.json"),
                       zr::join_path(zr::join_path(path_var, "spool"), "privacy"), "load_module_privacy",
                       "privacy", files);
}

void service_loader::load_module_youtube(const std::list<br::policy>& policies, std::string& comments_file,
                                         std::string& suggestions_file, std::string& other_file) const
{
    // Handles three independent switches, each with one fixed file. A missing file matters only
    // when some policy uses its switch, and then it throws rather than turning the switch off.
    const auto folder = zr::join_path(zr::join_path(path_var, "spool"), "youtube");
    // An unwanted file leaves its output string as the caller passed it.
    const auto pick = [&](bool wanted, const char* name, std::string& out) {
        if (!wanted)
            return;
        const auto path = zr::join_path(folder, name);
        if (!exists(path))
            throw std::runtime_error("load_module_youtube - subscription '" + path +
                                     "' is not accessible or does not exist");
        out = path;
    };
    pick(any_policy(policies, [](const br::policy& p) { return p.hide_yt_comments; }),
         "yt_annoyances_comments.txt", comments_file);
    pick(any_policy(policies, [](const br::policy& p) { return p.hide_yt_suggestions; }),
         "yt_annoyances_suggestions.txt", suggestions_file);
    pick(any_policy(policies, [](const br::policy& p) { return p.hide_yt_other; }), "yt_annoyances_other.txt",
         other_file);
}

void service_loader::load_module_adult_phrases(const std::list<br::policy>& policies,
                                               std::set<std::string>& files, bool& count_type) const
{
    if (!any_policy(policies, [](const br::policy& p) { return p.rule_adult.fulltext_detection_enable; }))
        return;
    files.insert(zr::join_path(zr::join_path(zr::join_path(path_var, "spool"), "adult"), "weighted.conf"));
    const auto settings = zr::join_path(zr::join_path(path_etc, "trelvik"), "adult.json");
    // The settings file is optional: without it count_type keeps the caller's value. When present,
    // any non-zero number means true, so 2 and 1 act alike.
    if (exists(settings))
        count_type = json::get_decimal(json::object::from_file(settings), "count_type") != 0;
}

// Sets both paths together or neither, and does not check that the files exist.
void service_loader::load_module_adult_image(const std::list<br::policy>& policies,
                                             std::string& classifier_file, std::string& skin_model_file) const
{
    if (!any_policy(policies, [](const br::policy& p) { return p.rule_adult.enable_image_filtering; }))
        return;
    const auto folder = zr::join_path(zr::join_path(zr::join_path(path_var, "spool"), "adult"), "image");
    classifier_file = zr::join_path(folder, "classifier.dat");
    skin_model_file = zr::join_path(folder, "skin_model.dat");
}

// The policies are ignored because the database is needed whatever they contain, so
// categories.json is mandatory here. Its use_ml_domains value picks between two files in the same
// folder.
void service_loader::load_module_categories(const std::list<br::policy>&, std::string& database) const
{
    const auto settings = zr::join_path(zr::join_path(path_etc, "trelvik"), "categories.json");
    if (!exists(settings))
        throw std::runtime_error("cannot file the categories.json file in etc/trelvik folder");
    const bool ml = json::get_bool(json::object::from_file(settings), "use_ml_domains");
    database = zr::join_path(zr::join_path(zr::join_path(path_var, "spool"), "categories"),
                             ml ? "definitions.ml.dat" : "definitions.dat");
}

void service_loader::load_module_custom(const std::list<br::policy>& policies,
                                        std::set<std::string>& folders) const
{
    // The set merges names across policies: {a, b} and {b, c} give a, b and c, so each folder is
    // probed once.
    std::set<std::string> names;
    for (const auto& p : policies)
        names.insert(p.custom_categories.begin(), p.custom_categories.end());
    const auto root = zr::join_path(zr::join_path(path_var, "spool"), "categories_custom");
    for (const auto& name : names) {
        // Names were checked to be plain folder names when the policy was read.
        const auto folder = zr::join_path(root, name);
        // A name without a folder is passed over silently, which lets load detect the case where
        // none was found.
        if (exists(folder))
            folders.insert(folder);
    }
}

void service_loader::load_bypass(const std::list<br::policy>& policies,
                                 history::graylist_tokens& tokens) const
{
    if (!any_policy(policies, [](const br::policy& p) { return p.exclusions.bypass_allowed; }))
        return;
    // The read is bounded by json_file_limit. The file is needed only once some policy allows
    // bypass; from then on, a document that is not an array is an error.
    const auto text =
        vq::file::reader(zr::join_path(zr::join_path(path_etc, "trelvik"), "bypass_tokens.json"))
            .read(json_file_limit);
    std::string fault;
    const auto doc = json_reader::parse(text, fault);
    if (!doc || !doc->is_array())
        throw std::runtime_error("loader::load_bypass - cannot create array from file");
    for (const auto& item : *doc) {
        if (!item.is_object())
            throw std::runtime_error("loader::load_bypass - array item is not an object");
        std::string name, value;
        // Keys other than name and value are ignored, and the two may come in either order.
        for (const auto& [key, v] : item.items()) {
            if (key == "name") {
                if (!v.is_string())
                    throw std::runtime_error("loader::load_bypass - 'name' is not string");
                name = v.get<std::string>();
                if (name.empty())
                    throw std::runtime_error("loader::load_bypass - 'name' cannot be empty");
            } else if (key == "value") {
                if (!v.is_string())
                    throw std::runtime_error("loader::load_bypass - 'value' is not string");
                value = v.get<std::string>();
                if (value.empty())
                    throw std::runtime_error("loader::load_bypass - 'value' cannot be empty");
            }
        }
        // The token value is the key and the name its payload, so lookups go from a presented
        // value to its name.
        tokens.emplace(value, name); // the first name of a value stays
    }
}

} // namespace cfg
