#include "config/loader.h"

#include "config/json_reader.h"
#include "config/policy_loader.h"
#include "engines/category_mapper.h"
#include "kernel_daemon/file_reader.h"
#include "kernel_daemon/predefined_paths.h"
#include "kernel_daemon/zrlog.h"

#include <cwctype>
#include <filesystem>
#include <halvetra/version.h>
#include <map>
#include <set>
#include <stdexcept>

namespace cfg {
namespace fs = std::filesystem;
using json::get_bool;
using json::get_decimal;
using json::get_object;
using json::get_string;

namespace {

std::string lower_ascii(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upper_ascii(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::wstring lower_wide(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// The bind password must never reach a message: a value of the wrong kind
// is reported without its content.
std::string get_secret(const json::object& o, const std::string& key, const std::string& path)
{
    const auto v = o[key];
    if (v.type != json::value::value_string)
        throw std::runtime_error("json::value - type is not string, value of " + key + " in file '" + path +
                                 "' (content not shown)");
    return v.s_;
}

std::uint64_t category_mask(const json::array& names)
{
    const categories::mapper mapper;
    std::uint64_t mask = 0;
    for (const auto& v : names)
        mask |= mapper.map_subscription(static_cast<std::string>(v));
    return mask;
}

// Policy names are folder names; the warning shows them as UTF-8.
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (const wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

bool is_plain_name(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ascii_alnum && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

loader::loader(std::string bin, std::string etc, std::string var, std::string temp)
    : path_bin(std::move(bin)), path_etc(std::move(etc)), path_var(std::move(var)), path_temp(std::move(temp))
{
}

void loader::load_daemon(br::response_options& options, protocol::ldap::options& ldap) const
{
    options.product_name = "Halvetra";
    options.product_version = hv::product_version;
    options.blocked_page = zr::join_path(path_etc, "blocked_page.html");
    options.bypass_page = zr::join_path(path_etc, "bypass_partial.html");
    options.blocked_image = zr::join_path(path_etc, "blocked_image.gif");

    const auto domain_path = zr::join_path(zr::join_path(path_etc, "squid"), "auth_domain.json");
    const auto domain = json::object::from_file(domain_path);
    ldap.dc1.host = get_string(domain, "dc1addr");
    ldap.dc1.port = get_decimal(domain, "dc1port");
    ldap.dc2.host = get_string(domain, "dc2addr");
    ldap.dc2.port = get_decimal(domain, "dc2port");
    ldap.bind.user = get_string(domain, "bind_user");
    ldap.bind.password = get_secret(domain, "bind_pass", domain_path);
    ldap.bind.base_dn = get_string(domain, "base_dn");

    if (ldap.dc1.port != ldap.dc2.port)
        throw std::runtime_error("loader::load_daemon - dc1port is not the same as dc2port");
    if (ldap.dc1.port == 636 || ldap.dc1.port == 3269) {
        ldap.connection.type = 2;
        ldap.connection.ca_file = zr::join_path(path_etc, "ldaps.pem");
    } else {
        ldap.connection.type = 0;
    }

    const auto membership = json::object::from_file(
        zr::join_path(zr::join_path(path_etc, "squid"), "auth_group_membership.json"));
    auto timeout = get_decimal(membership, "timeout");
    if (timeout == 0)
        timeout = 10;
    else if (timeout > 60)
        timeout = 60;
    ldap.dc1.timeout = timeout;
    ldap.dc2.timeout = timeout;
    ldap.cache_time = get_decimal(membership, "cache_time");
}

void loader::read_modules(const json::object& section, int& mask) const
{
    static const std::pair<const char*, int> keys[] = {
        {"store_clean", 0x2},
        {"store_adblock", 0x4},
        {"store_privacy", 0x8},
        {"store_adult_heuristics", 0x10},
        {"store_adult_safesearch", 0x40},
        {"store_adult_youtube", 0x80},
        {"store_adult_image", 0x200},
        {"store_adult_phrases", 0x100},
        {"store_categories", 0xE00C00},
        {"store_http_sanitation", 0x1000},
        {"store_content_content_type", 0x2000},
        {"store_content_charset", 0x4000},
        {"store_content_transfer_encoding", 0x8000},
        {"store_content_file_name", 0x10000},
        {"store_content_file_type", 0x20000},
        {"store_apps", 0x80000},
        {"store_sslbump", 0x100000},
    };
    mask = 0;
    for (const auto& [key, bits] : keys)
        if (get_bool(section, key))
            mask |= bits;
}

void loader::load_icap(icap::icap_config& config, history::options& history) const
{
    const auto monitor =
        json::object::from_file(zr::join_path(zr::join_path(path_etc, "traffic"), "monitor.json"));
    history.folder.clear();
    history.modules = 0;
    const json::object sections[] = {
        get_object(monitor, "persistent"),
        get_object(monitor, "realtime"),
        get_object(monitor, "accesslog"),
        get_object(monitor, "syslog"),
    };
    for (const auto& section : sections) {
        if (!get_bool(section, "enable"))
            continue;
        int mask = 0;
        read_modules(section, mask);
        history.modules |= mask;
    }
    if (history.modules != 0)
        history.folder = zr::join_path(path_var, "monitor");

    const auto labels_path = zr::join_path(zr::join_path(path_etc, "squid"), "auth_labels.json");
    const auto text = vq::file::reader(labels_path).read(json_file_limit);
    std::string fault;
    const auto doc = json_reader::parse(text, fault);
    if (!doc || !doc->is_object())
        throw std::runtime_error("loader::load_icap - cannot create object from auth_labels.json");
    for (const auto& [key, v] : doc->items()) {
        if (key == "enable") {
            if (!v.is_boolean())
                throw std::runtime_error(
                    "loader::load_icap - enable value in auth_labels.json is not a boolean");
            config.labels.enabled = v.get<bool>();
        } else if (key == "resolve_ip_as_user_name") {
            if (!v.is_boolean())
                throw std::runtime_error(
                    "loader::load_icap - resolve_ip_as_user_name value in auth_labels.json is not a boolean");
            config.labels.resolve_ip_as_user_name = v.get<bool>();
        } else if (key == "labels") {
            if (!v.is_array())
                throw std::runtime_error(
                    "loader::load_icap - labels value in auth_labels.json is not an array");
            for (const auto& item : v) {
                if (!item.is_object())
                    throw std::runtime_error(
                        "loader::load_icap - label item in auth_labels.json is not an object");
                icap::auth_label label;
                for (const auto& [field, fv] : item.items()) {
                    if (field == "user_ip") {
                        if (!fv.is_string())
                            throw std::runtime_error("loader::load_icap - label.user_ip value in "
                                                     "auth_labels.json is not a string");
                        label.user_ip = fv.get<std::string>();
                    } else if (field == "user_eui") {
                        if (!fv.is_string())
                            throw std::runtime_error("loader::load_icap - label.user_mac value in "
                                                     "auth_labels.json is not a string");
                        label.user_eui = upper_ascii(fv.get<std::string>());
                    } else if (field == "user_name") {
                        if (!fv.is_string())
                            throw std::runtime_error("loader::load_icap - label.user_name value in "
                                                     "auth_labels.json is not a string");
                        label.user_name = fv.get<std::string>();
                    }
                }
                if (label.user_name.empty())
                    throw std::runtime_error(
                        "loader::load_icap - label.user_name cannot be empty in auth_labels.json");
                if (label.user_ip.empty() && label.user_eui.empty())
                    throw std::runtime_error("loader::load_icap - both label.user_ip and label.user_mac "
                                             "cannot be empty in auth_labels.json");
                config.labels.items.push_back(std::move(label));
            }
        }
    }

    const auto icap =
        json::object::from_file(zr::join_path(zr::join_path(path_etc, "trelvik"), "hvicap.json"));
    config.address = get_string(icap, "icap_address");
    config.port = get_string(icap, "icap_port");
    // Without the setting every core serves connections.
    config.threads = icap.members().count("icap_threads") != 0 ? get_decimal(icap, "icap_threads")
                                                               : icap::default_threads();
    if (get_bool(icap, "icap_debug"))
        config.dump_folder = fs::path(path_temp).wstring();

    config.modules = static_cast<std::uint64_t>(static_cast<std::int64_t>(history.modules));
    config.server_text = std::string("Halvetra/") + hv::product_version + "/amd64";
}

void loader::load_replicated(replicated& shared) const
{
    const auto trelvik = zr::join_path(path_etc, "trelvik");

    const auto subscriptions = json::object::from_file(zr::join_path(trelvik, "subscriptions.json"));
    shared.hide_tags = get_bool(subscriptions, "hide_tags");
    shared.scan_external_links = get_bool(subscriptions, "scan_external_links");
    shared.replace_with_image = get_bool(subscriptions, "replace_with_image");
    shared.apply_replace_heuristics = get_bool(subscriptions, "apply_replace_heuristics");
    shared.mangle_id = get_bool(subscriptions, "mangle_id");
    shared.mangle_class = get_bool(subscriptions, "mangle_class");

    const auto youtube = json::object::from_file(zr::join_path(trelvik, "youtube.json"));
    shared.youtube_verbose = get_bool(youtube, "Verbose");
    shared.youtube_daemon_port = get_decimal(youtube, "DaemonPort");

    const auto ssl_bump = json::object::from_file(zr::join_path(trelvik, "ssl_bump.json"));
    const auto bump_mode = get_decimal(ssl_bump, "bump_mode");
    if (bump_mode > 2)
        throw std::runtime_error("unknown bump_mode " + std::to_string(bump_mode) +
                                 " found in ssl_bump.json");
    shared.bump_mode = static_cast<std::int32_t>(bump_mode);

    shared.non_bumped_categories = 0;
    shared.non_bumped_categories =
        category_mask(json::array::from_file(zr::join_path(trelvik, "non_bumped_categories.json")));
    shared.trusted_categories = 0;
    shared.trusted_categories =
        category_mask(json::array::from_file(zr::join_path(trelvik, "trusted_categories.json")));

    const auto text =
        vq::file::reader(zr::join_path(trelvik, "recategorized_domains.json")).read(json_file_limit);
    std::string fault;
    const auto doc = json_reader::parse(text, fault);
    if (!doc || !doc->is_array())
        throw std::runtime_error("loader::load_replicated - cannot create array from file");
    const categories::mapper mapper;
    for (const auto& item : *doc) {
        if (!item.is_object())
            throw std::runtime_error(
                "loader::load_replicated - recategorized_domains array item is not an object");
        std::string domain;
        std::uint64_t mask = 0;
        for (const auto& [key, v] : item.items()) {
            if (key == "domain") {
                if (!v.is_string())
                    throw std::runtime_error("loader::load_replicated - domain value is not string");
                domain = v.get<std::string>();
            } else if (key == "categories") {
                if (!v.is_array())
                    throw std::runtime_error("loader::load_replicated - categories value is not array");
                for (const auto& name : v) {
                    if (!name.is_string())
                        throw std::runtime_error("loader::load_replicated - category item is not string");
                    const auto& text_name = name.get_ref<const std::string&>();
                    if (!text_name.empty())
                        mask |= mapper.map_subscription(text_name);
                }
            }
        }
        if (!domain.empty() && mask != 0)
            shared.recategorized_domains[lower_ascii(domain)] = static_cast<std::int64_t>(mask);
    }
}

void loader::load_policies(const replicated& shared, std::list<br::policy>& policies) const
{
    const auto trelvik = zr::join_path(path_etc, "trelvik");
    const auto apps = json::object::from_file(zr::join_path(trelvik, "apps.json"));
    const auto google_apps_allowed_domains = get_string(apps, "google_apps_allowed_domains");

    const fs::path root = fs::path(trelvik) / "policies";
    if (!fs::exists(root))
        throw std::runtime_error("cannot enumerate folder " + root.string() +
                                 ", please check that folder exists");
    if (!fs::is_directory(root))
        throw std::runtime_error("path is not a directory");

    // Ordered by the wide characters of the full path, so by folder name.
    std::set<std::wstring> folders;
    for (const auto& entry : fs::directory_iterator(root))
        if (fs::is_directory(entry.status()))
            folders.insert(entry.path().wstring());

    for (const auto& folder : folders) {
        br::policy policy;
        const fs::path folder_path(folder);
        const policy_loader policy_files(folder_path.string(), path_temp, path_var);
        policy.name = lower_wide(folder_path.filename().wstring());
        const bool is_default = policy.name == L"default";

        if (!policy_files.load_globals(shared, policy, is_default))
            continue;
        policy_files.load_schedule(policy.schedules, is_default);
        policy_files.load_exclusions(policy.exclusions);

        const auto annoyances =
            json::object::from_file((folder_path / "rules" / "block_annoyances.json").string());
        policy.block_ads = get_bool(annoyances, "block_ads");
        policy.protect_privacy = get_bool(annoyances, "protect_privacy");
        policy.hide_yt_comments = get_bool(annoyances, "hide_yt_comments");
        policy.hide_yt_suggestions = get_bool(annoyances, "hide_yt_suggestions");
        policy.hide_yt_other = get_bool(annoyances, "hide_yt_other");

        policy_files.load_rule_adult(policy.rule_adult);
        policy_files.load_rule_categories(policy.rule_categories);
        policy_files.load_rule_dynamic_categories(policy.rule_dynamic);

        const auto custom_path = (folder_path / "rules" / "block_categories_custom.json").string();
        for (const auto& v : json::array::from_file(custom_path)) {
            auto name = static_cast<std::string>(v);
            // Each name becomes a folder under var/spool: it must stay there.
            if (!is_plain_name(name))
                throw std::runtime_error("loader::load_policies - custom category name '" + name +
                                         "' in file '" + custom_path + "' is not a plain folder name");
            policy.custom_categories.insert(std::move(name));
        }

        policy_files.load_rule_http(policy.rule_http);
        policy_files.load_rule_files(policy.rule_files);
        policy_files.load_apps(google_apps_allowed_domains, policy.rule_apps);
        policy_files.load_youtube(policy.rule_youtube);

        policy.hide_tags = shared.hide_tags;
        policy.scan_external_links = shared.scan_external_links;
        policy.replace_with_image = shared.replace_with_image;
        policy.apply_replace_heuristics = shared.apply_replace_heuristics;
        policy.mangle_id = shared.mangle_id;
        policy.mangle_class = shared.mangle_class;
        policy.rule_youtube.daemon_port = shared.youtube_daemon_port;
        policy.rule_youtube.verbose = shared.youtube_verbose;

        policy_files.load_members(policy.members, is_default);
        policies.push_back(std::move(policy));
    }

    // Two policies with one priority leave their order to their folder names,
    // which is rarely what was meant.
    std::map<std::uint64_t, const br::policy*> by_priority;
    for (const auto& policy : policies) {
        if (policy.name == L"default")
            continue;
        const auto [it, fresh] = by_priority.emplace(policy.priority, &policy);
        if (!fresh)
            ZRLOG_WARN << "loader::load_policies - policies '" << narrow(it->second->name) << "' and '"
                       << narrow(policy.name) << "' have the same priority " << policy.priority;
    }
}

} // namespace cfg
