/*
 * Chooses the text models a rule needs, builds one engine from them and turns the engine's results
 * back into category bits. The model list ties each bit to the name that serves both as file name
 * and as loader key. The rule-driven constructor notes in loaded_mask_ the bits whose loaders it
 * obtained, and convert filters results by the rule's probability before joining them into a mask
 * and a text.
 */
#include "checks/classifier.h"

#include "classifiers/text_classifier.h"
#include "classifiers/text_model_loader.h"
#include "engines/category_mapper.h"

namespace br {

const std::vector<std::pair<std::uint64_t, std::string>>& classifier::models()
{
    static const std::vector<std::pair<std::uint64_t, std::string>> list = {
        {0x2ULL, "adult_themes_sexuality"},
        {0x8ULL, "alcohol_tobacco"},
        {0x2000ULL, "dating"},
        {0x4000ULL, "drugs"},
        {0x800000ULL, "gambling"},
        {0x1000000ULL, "games"},
        {0x800000000ULL, "nudity_pornography"},
        {0x100000000000ULL, "self_harm"},
        {0x800000000000ULL, "sports"},
        {0x10000000000000ULL, "weapons"},
    };
    return list;
}

classifier::classifier(const rule_dynamic& dynamic, std::shared_ptr<text_classifier::iclassifier> engine,
                       std::uint64_t loaded_mask)
    : classifier_(std::move(engine)), settings_(dynamic), loaded_mask_(loaded_mask)
{
}

classifier::classifier(const rule_dynamic& dynamic, const rule_categories& categories) : settings_(dynamic)
{
    std::map<std::string, std::shared_ptr<text_classifier::iloader>> loaders;
    for (const auto& [bit, name] : models()) {
        // A model is loaded only when its bit is set both in the rule's classifiers and in the
        // blocked categories: with classifiers 0xA and blocked 0x8, alcohol_tobacco alone passes.
        if ((bit & settings_.classifiers) == 0 || (bit & categories.blocked) == 0) {
            continue;
        }
        // Model files are stored scrambled.
        auto loader = text_classifier::loader_factory::get_loader(
            {settings_.models_folder + "/" + name + ".dat"}, true);
        if (loader) {
            loaders.emplace(name, std::move(loader));
            loaded_mask_ |= bit;
        }
    }
    if (!loaders.empty()) {
        classifier_ = text_classifier::classifier_factory::get_classifier(loaders, settings_.token_proximity,
                                                                          settings_.check_delimiters);
    }
}

classifier::conversion
classifier::convert(const std::map<std::string, text_classifier::result>& results) const
{
    conversion out;
    const ::categories::mapper mapper;
    for (const auto& [name, r] : results) {
        if (r.explanation.empty() || r.probability < settings_.probability) {
            continue;
        }
        // The bit comes from the mapper, not from models(); a name it maps to 0 leaves no trace in
        // the mask or the details.
        const std::uint64_t bit = mapper.map_subscription(name);
        if (bit == 0) {
            continue;
        }
        out.mask |= bit;
        if (!out.details.empty()) {
            out.details += ';';
        }
        // The cast drops the fraction, so a probability of 0.875 is written as 87.
        out.details +=
            name + ":" + std::to_string(static_cast<std::int64_t>(100 * r.probability)) + ":" + r.explanation;
    }
    return out;
}

} // namespace br
