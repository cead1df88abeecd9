#pragma once

#include "kernel_service/module.h"
#include "policy/policy.h"
#include "policy/services.h"

#include <memory>
#include <string>
#include <vector>

namespace zrhttpb::bl {
class iengine;
}
namespace adult::safe_search {
class iengine;
}
namespace text_classifier {
class iclassifier;
}
namespace vq::content {
class exact_engine;
class regex_engine;
} // namespace vq::content

namespace hv {

// The engines one policy builds from its own rules, beside the shared ones.
// A handle whose rule is off or empty stays empty.
struct policy_engines {
    std::wstring policy;
    std::shared_ptr<zrhttpb::bl::iengine> request_rules;
    std::shared_ptr<adult::safe_search::iengine> safe_search;
    std::shared_ptr<vq::content::exact_engine> charsets;
    std::shared_ptr<vq::content::exact_engine> content_types;
    std::shared_ptr<vq::content::regex_engine> file_names;
    // The text models of the categories the policy both classifies and
    // blocks; only with dynamic categorisation.
    std::shared_ptr<text_classifier::iclassifier> text_classifier;
};

// Throws what the engines throw.
policy_engines build_policy_engines(const br::policy& policy);

// The shared engines of `config` with the module's codecs and an LDAP domain
// for its options. Throws what the engines throw; nothing survives a failure.
br::services make_services(const cfg::storage& config, const build_inputs& inputs);

// Everything one reload builds.
struct engine_set {
    br::services services;
    std::vector<policy_engines> policies;
};

engine_set build_engine_set(const cfg::storage& config, const build_inputs& inputs);

// The selector of a build without policy processors: it keeps one engine set
// alive until the next swap and gives no processor, so every transaction
// passes unchanged.
class engines_only_selector final : public br::processors {
public:
    explicit engines_only_selector(engine_set set) : engines(std::move(set)) {}

    std::shared_ptr<br::iprocessor> get_processor(const std::string&, const std::string&,
                                                  std::string&) override
    {
        return nullptr;
    }

    const engine_set& get_engines() const { return engines; }

private:
    engine_set engines;
};

// The module's builder when no policy engine is linked.
std::shared_ptr<br::processors> build_engines_only(const std::shared_ptr<cfg::storage>& config,
                                                   const build_inputs& inputs);

} // namespace hv
