/*
 * Turns one configuration into the engines that filtering needs. The shared engines are built
 * first and copied into one services record, then each policy gets engines made from its own
 * rules, and both end up in one engine set. Nothing here is kept in globals: a failure leaves by
 * exception and the handles built so far are released on the way out. The selector built at the
 * end only keeps such a set alive.
 */
#include "kernel_service/assembly.h"

#include "classifiers/text_classifier.h"
#include "classifiers/text_model_loader.h"
#include "config/storage.h"
#include "engines/category_mapper.h"
#include "engines/content_engines.h"
#include "kernel_service/service.h"
#include "lists/request_rules.h"
#include "lists/safe_search.h"
#include "naming.h"
#include "policy/rule_loader.h"

#include <stdexcept>

namespace hv {
namespace {

// The categories that can have a text model, in the order they are loaded.
const char* const text_models[] = {
    "adult_themes_sexuality", "alcohol_tobacco", "dating", "drugs",  "gambling", "games",
    "nudity_pornography",     "self_harm",       "sports", "weapons"};

// Returns an empty handle when dynamic categorisation is off or when no category ends up with a
// loader.
std::shared_ptr<text_classifier::iclassifier> build_text_classifier(const br::policy& policy)
{
    const auto& dynamic = policy.rule_dynamic;
    if (!dynamic.enabled)
        return nullptr;
    const categories::mapper mapper;
    std::map<std::string, std::shared_ptr<text_classifier::iloader>> loaders;
    std::map<std::string, std::string> paths;
    for (const char* name : text_models) {
        const std::uint64_t bit = mapper.map_subscription(name);
        // Both masks must contain the category's bit. With classifiers 0110 and blocked 0011 only
        // the category of bit 0010 is loaded; a model for a category that is not blocked would be
        // read for nothing.
        if ((bit & dynamic.classifiers) == 0 || (bit & policy.rule_categories.blocked) == 0)
            continue;
        // Model files are stored scrambled.
        const std::string path = dynamic.models_folder + "/" + name + ".dat";
        // An empty loader leaves the category out without an error.
        if (auto loader =
                naming({path}, [&] { return text_classifier::loader_factory::get_loader({path}, true); })) {
            // Both maps get the same keys, so a category named by a later model error can be
            // traced back to its file.
            loaders.emplace(name, std::move(loader));
            paths.emplace(name, path);
        }
    }
    if (loaders.empty())
        return nullptr;
    try {
        return text_classifier::classifier_factory::get_classifier(loaders, dynamic.token_proximity,
                                                                   dynamic.check_delimiters);
    } catch (const text_classifier::model_error& e) {
        // The models are read together; the failing category says whose file it was.
        const auto path = paths.find(e.category());
        // A category that was not loaded here has no path to report, so the original error goes on
        // unchanged.
        if (path == paths.end())
            throw;
        // Throwing inside the call passes the error through the same path handling as a failed
        // load. The return type is spelled out because a body that only throws would deduce void.
        return naming({path->second}, [&e]() -> std::shared_ptr<text_classifier::iclassifier> {
            throw std::runtime_error(e.what());
        });
    }
}

} // namespace

// The request rules are built for every policy, even without any rule; the other handles stay
// empty unless their setting is on or their list has entries.
policy_engines build_policy_engines(const br::policy& policy)
{
    policy_engines built;
    built.policy = policy.name;
    built.request_rules = zrhttpb::bl::engine_factory::get_engine(
        std::make_shared<br::rule_loader>(policy.ignore_case_rules, policy.rule_http));
    if (policy.rule_apps.enable_safe_search) {
        const std::filesystem::path folder(policy.rule_apps.safe_search_folder);
        built.safe_search = naming({folder.string()}, [&] {
            return adult::safe_search::factory::get_engine(
                adult::safe_search::loader_factory::get_loader(folder));
        });
    }
    const auto& files = policy.rule_files;
    if (!files.charsets.empty())
        built.charsets = vq::content::factory::get_exact_engine(files.charsets);
    if (!files.content_types.empty())
        built.content_types = vq::content::factory::get_exact_engine(files.content_types);
    if (!files.file_names.empty())
        built.file_names = vq::content::factory::get_regex_engine(files.file_names);
    built.text_classifier = build_text_classifier(policy);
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
    // The LDAP handle is used without a check, so callers must supply one; the module's reload
    // refuses to build without it.
    services.ldap_domain = inputs.ldap->get_domain(config.ldap_options);
    services.iwf_list = shared.iwf;
    services.ctiru_list = shared.ctiru;
    services.graylist = shared.graylist;
    services.video_finder = shared.yt_finder;
    return services;
}

// The policies keep the order of the configuration, so entry i belongs to config.policies[i]. One
// failing policy discards the whole set, the shared engines included.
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
    // The configuration must not be null. It is only read during the build; the selector keeps the
    // engines, not the configuration.
    return std::make_shared<engines_only_selector>(build_engine_set(*config, inputs));
}

} // namespace hv
