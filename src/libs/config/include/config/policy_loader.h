#pragma once

#include "config/json.h"
#include "config/replicated.h"
#include "policy/policy.h"

#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace cfg {

// Reads one policy folder into a br::policy, one operation per file group;
// every operation throws std::runtime_error on failure.
class policy_loader {
public:
    policy_loader(std::string policy, std::string temp, std::string var);

    // False when the policy is disabled (never for the default policy).
    bool load_globals(const replicated& shared, br::policy& policy, bool is_default) const;
    void load_schedule(std::list<br::schedule>& schedules, bool is_default) const;
    void load_members(br::members& members, bool is_default) const;
    void load_exclusions(br::exclusions& exclusions) const;
    br::scan_flags load_scan_flags(const json::object& entry) const;

    void load_rule_adult(br::rule_adult& rule) const;
    void load_rule_categories(br::rule_categories& rule) const;
    void load_rule_dynamic_categories(br::rule_dynamic& rule) const;
    void load_rule_http(br::rule_http& rule) const;
    void load_rule_files(br::rule_files& rule) const;
    void load_apps(const std::string& google_apps_allowed_domains, br::rule_apps& rule) const;
    void load_youtube(br::rule_youtube& rule) const;
    void load_youtube_ccv(const nlohmann::json& rules, br::rule_youtube& rule) const;
    std::set<std::string> load_youtube_set(const nlohmann::json& value, const std::string& attribute) const;
    void load_youtube_categories(const nlohmann::json& value,
                                 std::map<std::uint32_t, br::youtube_category>& categories) const;

    std::string path_policy;
    std::string path_temp;
    std::string path_var;

private:
    std::string file(const std::string& relative) const;
};

} // namespace cfg
