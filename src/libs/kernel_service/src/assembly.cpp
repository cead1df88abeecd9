#include "kernel_service/assembly.h"

#include "config/storage.h"
#include "engines/content_engines.h"
#include "kernel_service/service.h"
#include "lists/request_rules.h"
#include "lists/safe_search.h"
#include "policy/rule_loader.h"

#include <stdexcept>

namespace hv {

policy_engines build_policy_engines(const br::policy& policy)
{
    policy_engines built;
    built.policy = policy.name;
    built.request_rules = zrhttpb::bl::engine_factory::get_engine(
        std::make_shared<br::rule_loader>(policy.ignore_case_rules, policy.rule_http));
    if (policy.rule_apps.enable_safe_search)
        built.safe_search = adult::safe_search::factory::get_engine(
            adult::safe_search::loader_factory::get_loader(std::filesystem::path(policy.rule_apps.safe_search_folder)));
    const auto& files = policy.rule_files;
    if (!files.charsets.empty())
        built.charsets = vq::content::factory::get_exact_engine(files.charsets);
    if (!files.content_types.empty())
        built.content_types = vq::content::factory::get_exact_engine(files.content_types);
    if (!files.file_names.empty())
        built.file_names = vq::content::factory::get_regex_engine(files.file_names);
    return built;
}

br::services make_services(const cfg::storage& config, const build_inputs& inputs)
{
    // The service is only the builder: the record's handles keep the engines.
    const engines shared = service_factory::get_instance(config.service_config)->get_engines();
    br::services services;
    services.url_scanner = shared.url_scanner;
    services.tag_scanner = shared.tag_scanner;
    services.phrases = shared.phrases;
    services.image_matcher = shared.image;
    services.categories_db = shared.categories;
    services.custom_db = shared.custom;
    services.content_engine = shared.content;
    services.codecs = inputs.codecs;
    services.ldap_domain = inputs.ldap->get_domain(config.ldap_options);
    services.iwf_list = shared.iwf;
    services.ctiru_list = shared.ctiru;
    services.graylist = shared.graylist;
    services.video_finder = shared.yt_finder;
    return services;
}

engine_set build_engine_set(const cfg::storage& config, const build_inputs& inputs)
{
    engine_set set;
    set.services = make_services(config, inputs);
    for (const auto& policy : config.policies)
        set.policies.push_back(build_policy_engines(policy));
    return set;
}

std::shared_ptr<br::processors> build_engines_only(const std::shared_ptr<cfg::storage>& config,
                                                   const build_inputs& inputs)
{
    return std::make_shared<engines_only_selector>(build_engine_set(*config, inputs));
}

} // namespace hv
