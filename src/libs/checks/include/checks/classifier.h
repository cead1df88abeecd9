#pragma once

#include "policy/rules.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace text_classifier {
class iclassifier;
struct result;
} // namespace text_classifier

namespace br {

// A policy's bridge to the text classifier: loads the models of the
// categories the policy both may classify and blocks, and turns the
// classifier's answers into a category mask. Read-only after construction.
class classifier {
public:
    struct conversion {
        std::uint64_t mask = 0;
        std::string details; // "name:percent:words" entries joined by ";"
    };

    // A model file that cannot be opened throws (the policy is then not built).
    classifier(const rule_dynamic& dynamic, const rule_categories& categories);
    // Over a classifier made elsewhere, with the mask of its models (tests,
    // benchmarks).
    classifier(const rule_dynamic& dynamic, std::shared_ptr<text_classifier::iclassifier> engine,
               std::uint64_t loaded_mask);

    conversion convert(const std::map<std::string, text_classifier::result>& results) const;

    // Empty when no model was loaded.
    const std::shared_ptr<text_classifier::iclassifier>& get() const { return classifier_; }
    std::uint64_t loaded_mask() const { return loaded_mask_; }
    const rule_dynamic& settings() const { return settings_; }

    // The categories that can have a model: (bit, name).
    static const std::vector<std::pair<std::uint64_t, std::string>>& models();

private:
    std::shared_ptr<text_classifier::iclassifier> classifier_;
    rule_dynamic settings_;
    std::uint64_t loaded_mask_ = 0;
};

} // namespace br
