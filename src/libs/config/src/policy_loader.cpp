#include "config/policy_loader.h"

#include "config/json_reader.h"
#include "config/loader.h"
#include "engines/category_mapper.h"
#include "kernel_daemon/file_reader.h"
#include "kernel_daemon/zrlog.h"
#include "policy/address_parser.h"

#include <filesystem>
#include <stdexcept>

namespace cfg {
namespace fs = std::filesystem;
using json::get_bool;
using json::get_decimal;
using json::get_object;
using json::get_string;
using document = nlohmann::json;

namespace {

constexpr std::int32_t max_weight = 9999;

// A document read whole through the size-limited reader; nothing when the
// text does not parse.
std::optional<document> read_document(const std::string& path)
{
    const auto text = vq::file::reader(path).read(json_file_limit);
    std::string fault;
    return json_reader::parse(text, fault);
}

std::int32_t read_weight(const json::object& o, const std::string& key)
{
    const auto raw = get_decimal(o, key);
    if (raw == 0)
        throw std::runtime_error(key + " value must be > 0");
    const auto weight = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    if (weight <= 0)
        throw std::runtime_error(key + " value must be positive and > 0");
    return weight > max_weight ? max_weight : weight;
}

std::string trim(const std::string& text)
{
    const char* blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

br::interval read_interval(const json::object& o)
{
    const auto minutes = get_decimal(o, "minutes");
    const auto hours = get_decimal(o, "hours");
    return br::interval(hours, minutes);
}

// The "value" texts of an array of objects.
template <typename Insert>
void read_values(const std::string& path, Insert insert)
{
    for (const auto& item : json::array::from_file(path))
        insert(get_string(static_cast<json::object>(item), "value"));
}

// The category bits of `names`; a name no category has is skipped with a
// warning that names it and the file, since it would silently block nothing.
std::uint64_t map_names(const document& names, const char* not_string, const std::string& path)
{
    const categories::mapper mapper;
    std::uint64_t mask = 0;
    for (const auto& name : names) {
        if (!name.is_string())
            throw std::runtime_error(not_string);
        const auto& text = name.get_ref<const std::string&>();
        if (text.empty())
            continue;
        const auto bit = mapper.map_subscription(text);
        if (bit == 0)
            ZRLOG_WARN << "policy_loader - unknown category name '" << text << "' in file '" << path
                       << "' is ignored";
        mask |= bit;
    }
    return mask;
}

} // namespace

policy_loader::policy_loader(std::string policy, std::string temp, std::string var)
    : path_policy(std::move(policy)), path_temp(std::move(temp)), path_var(std::move(var))
{
}

std::string policy_loader::file(const std::string& relative) const
{
    return (fs::path(path_policy) / relative).string();
}

bool policy_loader::load_globals(const replicated& shared, br::policy& policy, bool is_default) const
{
    if (policy.name.empty())
        throw std::runtime_error("load_globals - policy name is not set");
    const auto o = json::object::from_file(file("policy.json"));

    policy.response_options = shared.response_options;
    policy.response_options.hide_result_info = get_bool(o, "hide_result_info");
    policy.response_options.show_debug = get_bool(o, "show_debug");
    policy.recategorized_domains = shared.recategorized_domains;

    if (!is_default) {
        if (!get_bool(o, "enabled"))
            return false;
        policy.priority = get_decimal(o, "priority");
    }

    policy.exclusions.ignore_case_exclusions = get_bool(o, "ignore_case_exclusions");
    policy.members.ignore_case = get_bool(o, "ignore_case_members");
    policy.ignore_case_rules = get_bool(o, "ignore_case_rules");
    policy.hide_history = get_bool(o, "hide_history");

    policy.rule_adult.trusted_categories = shared.trusted_categories;
    policy.sslbump = get_bool(o, "sslbump");
    policy.tunnel_block = shared.tunnel_block;
    policy.non_bumped_categories = shared.non_bumped_categories;
    policy.bump_mode = shared.bump_mode;
    policy.tunnel_block = get_bool(o, "tunnel_block") ? 1 : 0;

    policy.rule_files.use_url_as_filename = get_bool(o, "use_url_as_filename");
    auto& ex = policy.exclusions;
    ex.bypass_allowed = get_bool(o, "bypass_allowed");
    ex.bypass_strip_www = get_bool(o, "bypass_strip_www");
    ex.bypass_children = get_bool(o, "bypass_children");
    ex.bypass_referers = get_bool(o, "bypass_referers");
    ex.bypass_token_required = get_bool(o, "bypass_token_required");
    ex.bypass_adblock = get_bool(o, "bypass_adblock");
    ex.bypass_adult = get_bool(o, "bypass_adult");
    ex.bypass_categories = get_bool(o, "bypass_categories");
    ex.bypass_file = get_bool(o, "bypass_file");
    ex.bypass_http = get_bool(o, "bypass_http");
    ex.bypass_privacy = get_bool(o, "bypass_privacy");

    const auto duration = get_decimal(o, "bypass_duration");
    if (duration > 1440)
        throw std::runtime_error("load_globals - policy bypass_duration cannot be more than 24 hours");
    ex.bypass_duration = duration;
    return true;
}

void policy_loader::load_schedule(std::list<br::schedule>& schedules, bool is_default) const
{
    if (is_default) {
        schedules.clear();
        return;
    }
    static const std::pair<const char*, br::weekday> day_keys[] = {
        {"mon", br::weekday::monday},   {"tue", br::weekday::tuesday}, {"wed", br::weekday::wednesday},
        {"thu", br::weekday::thursday}, {"fri", br::weekday::friday},  {"sat", br::weekday::saturday},
        {"sun", br::weekday::sunday},
    };
    for (const auto& item : json::array::from_file(file("schedule.json"))) {
        const auto element = static_cast<json::object>(item);
        br::schedule s;
        const auto days = get_object(element, "days");
        for (const auto& [key, day] : day_keys)
            if (get_bool(days, key))
                s.days.insert(day);
        s.every_day = s.days.size() == 7;
        s.from = read_interval(get_object(element, "from"));
        s.to = read_interval(get_object(element, "to"));
        if (s.to.hours < s.from.hours)
            throw std::runtime_error("policy_loader::load_schedule - from hours are bigger than to hours");
        if (s.to.hours == s.from.hours && s.from.minutes >= s.to.minutes)
            throw std::runtime_error(
                "policy_loader::load_schedule - from minutes are bigger or equal to to hours");
        schedules.push_back(s);
    }
}

void policy_loader::load_members(br::members& members, bool is_default) const
{
    if (is_default)
        return;
    read_values(file("members/user_name.json"),
                [&](std::string v) { members.user_names.insert(std::move(v)); });

    const br::address_parser parser;
    read_values(file("members/user_ip.json"), [&](const std::string& v) {
        std::uint64_t ip4 = 0;
        br::ipv6_address ip6;
        if (parser.parse_ip4(v, ip4))
            members.ip4_addresses.insert(ip4);
        else if (br::address_parser::parse_ip6(v, ip6))
            members.ip6_addresses.insert(ip6);
        else
            throw std::runtime_error("policy: can not parse string to IPv4 or  IPv6 address: " + v);
    });
    read_values(file("members/user_ip_range.json"), [&](const std::string& v) {
        br::ip4_pair range4;
        br::ip6_range range6;
        if (parser.parse_range4(v, range4))
            members.ip4_ranges.insert(range4);
        else if (parser.parse_range6(v, range6))
            members.ip6_ranges.insert(range6);
        else
            throw std::runtime_error("policy: can not parse string to IPv4 or IPv6 range: " + v);
    });
    read_values(file("members/user_ip_subnet.json"), [&](const std::string& v) {
        br::ip4_pair subnet4;
        br::ip6_subnet subnet6;
        if (parser.parse_subnet4(v, subnet4))
            members.ip4_subnets.insert(subnet4);
        else if (parser.parse_subnet6(v, subnet6))
            members.ip6_subnets.insert(subnet6);
        else
            throw std::runtime_error("policy: can not parse string to IPv4 or IPv6 subnet: " + v);
    });
    for (const auto& item : json::array::from_file(file("members/user_ldap.json"))) {
        const auto element = static_cast<json::object>(item);
        br::ldap_group group;
        group.name = get_string(element, "name");
        group.dn = get_string(element, "dn");
        group.recursive = get_bool(element, "recursive");
        if (group.name.empty() || group.dn.empty())
            throw std::runtime_error("invalid (empty) LDAP group name or dn");
        members.ldap_groups.insert(std::move(group));
    }
}

br::scan_flags policy_loader::load_scan_flags(const json::object& entry) const
{
    static const std::pair<const char*, br::scan_flags> keys[] = {
        {"adult", br::scan::adult},     {"categories", br::scan::categories}, {"file", br::scan::file},
        {"adblock", br::scan::adblock}, {"privacy", br::scan::privacy},       {"http", br::scan::http},
    };
    const auto scan = get_object(entry, "scan");
    br::scan_flags flags = 0;
    for (const auto& [key, bit] : keys)
        if (get_bool(scan, key))
            flags |= bit;
    return flags;
}

void policy_loader::load_exclusions(br::exclusions& exclusions) const
{
    const br::address_parser parser;
    // Walks one list file: the entry's "value" first, then (when `keep`
    // accepts it) its "scan" flags.
    const auto walk = [&](const char* name, auto keep) {
        for (const auto& item : json::array::from_file(file(std::string("exclusions/") + name))) {
            const auto element = static_cast<json::object>(item);
            keep(get_string(element, "value"), element);
        }
    };
    const auto texts = [&](std::map<std::string, br::scan_flags>& map) {
        return [&](const std::string& v, const json::object& e) { map[v] = load_scan_flags(e); };
    };

    exclusions.exclude_by_referer =
        get_bool(json::object::from_file(file("exclusions/advanced.json")), "exclude_by_referer");
    walk("content_type.json", texts(exclusions.content_types));
    walk("domain_ip.json", [&](const std::string& v, const json::object& e) {
        std::uint64_t ip4 = 0;
        br::ipv6_address ip6;
        if (parser.parse_ip4(v, ip4))
            exclusions.ip4_addresses[ip4] = load_scan_flags(e);
        else if (!br::address_parser::parse_ip6(v, ip6))
            throw std::runtime_error(
                "policy::load_exclusions - can not parse string to IPv4 or IPv6 address: " + v);
    });
    walk("domain_ip_range.json", [&](const std::string& v, const json::object& e) {
        br::ip4_pair range4;
        br::ip6_range range6;
        if (parser.parse_range4(v, range4))
            exclusions.ip4_ranges[range4] = load_scan_flags(e);
        else if (!parser.parse_range6(v, range6))
            throw std::runtime_error(
                "policy::load_exclusions - can not parse string to IPv4 or IPv6 range: " + v);
    });
    walk("domain_ip_subnet.json", [&](const std::string& v, const json::object& e) {
        br::ip4_pair subnet4;
        br::ip6_subnet subnet6;
        if (parser.parse_subnet4(v, subnet4))
            exclusions.ip4_subnets[subnet4] = load_scan_flags(e);
        else if (!parser.parse_subnet6(v, subnet6))
            throw std::runtime_error(
                "policy::load_exclusions - can not parse string to IPv4 or IPv6 subnet: " + v);
    });
    walk("domain_name.json", texts(exclusions.domains));
    walk("request_uri.json", texts(exclusions.request_uris));
}

void policy_loader::load_rule_adult(br::rule_adult& rule) const
{
    const auto o = json::object::from_file(file("rules/block_adult.json"));
    rule.block_iwf = true;
    rule.trust_allowed_categories = get_bool(o, "trust_allowed_categories");
    rule.enable_heuristics = get_bool(o, "enable_heuristics");
    rule.enable_image_filtering = get_bool(o, "enable_image_filtering");
    if (rule.enable_image_filtering)
        rule.image_temp_folder = path_temp;
    rule.heuristics_maximum_weight = read_weight(o, "heuristics_maximum_weight");
    if (rule.enable_heuristics)
        rule.heuristics_list = (fs::path(path_var) / "spool" / "adult" / "heuristics.conf").string();
    rule.fulltext_detection_enable = get_bool(o, "fulltext_detection_enable");
    rule.fulltext_detection_maximum_size = get_decimal(o, "fulltext_detection_maximum_size");
    rule.fulltext_parse_links = get_bool(o, "fulltext_parse_links");
    rule.fulltext_scan_links = get_bool(o, "fulltext_scan_links");
    rule.fulltext_scan_css = get_bool(o, "fulltext_scan_css");
    rule.fulltext_scan_javascript = get_bool(o, "fulltext_scan_javascript");
    rule.fulltext_detection_maximum_weight = read_weight(o, "fulltext_detection_maximum_weight");
    rule.loaded = true;
}

void policy_loader::load_rule_categories(br::rule_categories& rule) const
{
    const auto doc = read_document(file("rules/block_categories.json"));
    if (!doc || !doc->is_object())
        throw std::runtime_error("policy_loader::load_rule_categories - cannot create object from file");
    for (const auto& [key, v] : doc->items()) {
        if (key == "block_noncategorized_domains") {
            if (!v.is_boolean())
                throw std::runtime_error("policy_loader::load_rule_categories - block_noncategorized_domains "
                                         "value is not boolean");
            rule.block_noncategorized_domains = v.get<bool>();
        } else if (key == "block_ctiru") {
            if (!v.is_boolean())
                throw std::runtime_error(
                    "policy_loader::load_rule_categories - block_ctiru value is not boolean");
            rule.block_ctiru = v.get<bool>();
        } else if (key == "blocked_categories") {
            if (!v.is_array())
                throw std::runtime_error(
                    "policy_loader::load_rule_categories - blocked_categories value is not boolean");
            const auto mask = map_names(
                v, "policy_loader::load_rule_categories - blocked_categories array item is not string",
                file("rules/block_categories.json"));
            if (mask != 0)
                rule.blocked = mask;
        }
    }
}

void policy_loader::load_rule_dynamic_categories(br::rule_dynamic& rule) const
{
    const auto doc = read_document(file("rules/dynamic_categorization.json"));
    if (!doc || !doc->is_object())
        throw std::runtime_error(
            "policy_loader::load_rule_dynamic_categories - cannot create object from file");
    const std::string prefix = "policy_loader::load_dynamic_category - ";
    const auto flag = [&](const std::string& key, const document& v, bool& field) {
        if (!v.is_boolean())
            throw std::runtime_error(prefix + key + " value is not boolean");
        field = v.get<bool>();
    };
    for (const auto& [key, v] : doc->items()) {
        if (key == "analyze_request") {
            flag(key, v, rule.analyze_request);
        } else if (key == "analyze_response") {
            flag(key, v, rule.analyze_response);
        } else if (key == "check_delimiters") {
            flag(key, v, rule.check_delimiters);
        } else if (key == "enabled") {
            flag(key, v, rule.enabled);
        } else if (key == "classify_type") {
            if (!json_reader::is_int(v))
                throw std::runtime_error(prefix + "classify_unknown_only value is not integer");
            const auto type = json_reader::get_int(v);
            rule.classify_type = (type == 0 || type == 2) ? type : 1;
        } else if (key == "probability") {
            if (!json_reader::is_int(v))
                throw std::runtime_error(prefix + "probability value is not integer within [0:100]");
            const auto percent = json_reader::get_int(v);
            rule.probability = (percent >= 0 && percent <= 100) ? percent / 100.0 : 0.4;
        } else if (key == "token_proximity") {
            if (!json_reader::is_int(v))
                throw std::runtime_error(prefix + "token_proximity value is not integer within [1:10]");
            const auto proximity = json_reader::get_int(v);
            rule.token_proximity = (proximity >= 1 && proximity <= 10) ? proximity : 4;
        } else if (key == "classifiers") {
            if (!v.is_array())
                throw std::runtime_error(prefix + "classifiers value is not array");
            const auto mask =
                map_names(v, "policy_loader::load_dynamic_category - classifiers array item is not string",
                          file("rules/dynamic_categorization.json"));
            if (mask != 0)
                rule.classifiers = mask;
        }
    }
    rule.models_folder = (fs::path(path_var) / "spool" / "adult" / "classifier").string();
}

void policy_loader::load_rule_http(br::rule_http& rule) const
{
    read_values(file("rules/block_domains.json"), [&](std::string v) { rule.domains.insert(std::move(v)); });
    read_values(file("rules/block_urls.json"), [&](std::string v) { rule.urls.insert(std::move(v)); });
    read_values(file("rules/block_useragents.json"),
                [&](std::string v) { rule.useragents.insert(std::move(v)); });
}

void policy_loader::load_rule_files(br::rule_files& rule) const
{
    read_values(file("rules/block_charset.json"), [&](std::string v) { rule.charsets.insert(std::move(v)); });
    read_values(file("rules/block_content_type.json"),
                [&](std::string v) { rule.content_types.insert(std::move(v)); });
    read_values(file("rules/block_file_name.json"),
                [&](std::string v) { rule.file_names.insert(std::move(v)); });
    read_values(file("rules/block_file_content.json"),
                [&](std::string v) { rule.file_types.insert(std::move(v)); });

    const auto size = json::object::from_file(file("rules/block_file_size.json"));
    if (get_bool(size, "enable")) {
        const auto max_size = get_decimal(size, "max_size");
        if (max_size < 4096)
            throw std::runtime_error("max_size value must be positive and > 4096");
        rule.max_file_size = max_size;
    } else {
        rule.max_file_size = 0;
    }
}

void policy_loader::load_apps(const std::string& google_apps_allowed_domains, br::rule_apps& rule) const
{
    const auto o = json::object::from_file(file("rules/apps.json"));
    rule.enable_safe_search = get_bool(o, "enable_safe_search");
    if (rule.enable_safe_search)
        rule.safe_search_folder = (fs::path(path_var) / "spool" / "adult" / "safesearch").wstring();
    if (!google_apps_allowed_domains.empty() && get_bool(o, "enable_google_apps"))
        rule.allowed_domains = google_apps_allowed_domains;
}

void policy_loader::load_youtube(br::rule_youtube& rule) const
{
    const auto doc = read_document(file("rules/youtube.json"));
    if (!doc || !doc->is_object())
        throw std::runtime_error("policy_loader::load_youtube - cannot create object from file");
    for (const auto& [key, v] : doc->items()) {
        if (key == "action") {
            if (!json_reader::is_int(v))
                throw std::runtime_error("policy_loader::load_youtube - action value is not integer");
            rule.action = json_reader::get_int(v) != 0 ? 1 : 0;
        } else if (key == "enable") {
            if (!v.is_boolean())
                throw std::runtime_error("policy_loader::load_youtube - enable value is not boolean");
            rule.enable = v.get<bool>();
        } else if (key == "restrictions") {
            if (!json_reader::is_int(v))
                throw std::runtime_error("policy_loader::load_youtube - restrictions value is not integer");
            const auto r = json_reader::get_int(v);
            rule.restrictions = (r == 0 || r == 1) ? r : 2;
        } else if (key == "rules") {
            if (!v.is_object())
                throw std::runtime_error("policy_loader::load_youtube - rules value is not an object");
            load_youtube_ccv(v, rule);
        }
    }
}

void policy_loader::load_youtube_ccv(const nlohmann::json& rules, br::rule_youtube& rule) const
{
    for (const auto& [key, v] : rules.items()) {
        if (key == "allowed_channels")
            rule.allowed_channels = load_youtube_set(v, "channel_id");
        else if (key == "blocked_channels")
            rule.blocked_channels = load_youtube_set(v, "channel_id");
        else if (key == "allowed_videos")
            rule.allowed_videos = load_youtube_set(v, "video_id");
        else if (key == "blocked_videos")
            rule.blocked_videos = load_youtube_set(v, "video_id");
        else if (key == "blocked_categories")
            load_youtube_categories(v, rule.blocked_categories);
    }
}

std::set<std::string> policy_loader::load_youtube_set(const nlohmann::json& value,
                                                      const std::string& attribute) const
{
    if (!value.is_array())
        throw std::runtime_error("policy_loader::load_youtube_set - data is not an array");
    std::set<std::string> result;
    for (const auto& item : value) {
        if (!item.is_object())
            throw std::runtime_error("policy_loader::load_youtube_set - array item is not an object");
        const auto it = item.find(attribute);
        if (it == item.end())
            continue;
        if (!it->is_string())
            throw std::runtime_error("policy_loader::load_youtube_set - attribute value is not a string");
        auto text = trim(it->get<std::string>());
        if (!text.empty())
            result.insert(std::move(text));
    }
    return result;
}

void policy_loader::load_youtube_categories(const nlohmann::json& value,
                                            std::map<std::uint32_t, br::youtube_category>& categories) const
{
    if (!value.is_array())
        throw std::runtime_error("policy_loader::load_youtube_categories - data is not an array");
    if (!categories.empty())
        throw std::runtime_error("policy_loader::load_youtube_categories - categories are not empty");
    for (const auto& item : value) {
        if (!item.is_object())
            throw std::runtime_error("policy_loader::load_youtube_set - array item is not an object");
        br::youtube_category category;
        bool has_id = false;
        for (const auto& [key, v] : item.items()) {
            if (key == "blocked") {
                if (!v.is_boolean())
                    throw std::runtime_error(
                        "policy_loader::load_youtube_category - blocked value is not boolean");
                category.blocked = v.get<bool>();
            } else if (key == "category_name") {
                if (!v.is_string())
                    throw std::runtime_error(
                        "policy_loader::load_youtube_category - category_name is not a string");
                category.name = trim(v.get<std::string>());
                if (category.name.empty())
                    throw std::runtime_error(
                        "policy_loader::load_youtube_category - category_name cannot be an empty string");
            } else if (key == "category_id") {
                if (!json_reader::is_int(v))
                    throw std::runtime_error(
                        "policy_loader::load_youtube_category - category_id value is not integer");
                const auto id = json_reader::get_int(v);
                if (id < 1)
                    throw std::runtime_error(
                        "policy_loader::load_youtube_category - category_id cannot be 0");
                category.id = static_cast<std::uint32_t>(id);
                has_id = true;
            }
        }
        if (category.blocked && has_id)
            categories.emplace(category.id, category);
    }
}

} // namespace cfg
