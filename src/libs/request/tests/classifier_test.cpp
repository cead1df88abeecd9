/*
 * Exercises br::classifier, which ties text models named after categories to category bits. The
 * tests cover which models get loaded for a pair of masks, whether the model table agrees with the
 * category mapper, and how scores per category become a mask and a details string. The constructor
 * loads the models, so their folder must be filled before a bridge is built.
 */
#include "check_fixture.h"
#include "checks/classifier.h"
#include "classifiers/text_classifier.h"
#include "classifiers/text_model_loader.h"
#include "engines/category_mapper.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

// Takes the bit from the same mapper that the model table is compared with below.
std::uint64_t bit(const char* name)
{
    return categories::mapper().map_subscription(name);
}

// A model folder holding a scrambled model per given category name.
std::string model_folder(const temp_dir& dir, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        std::string text = "__BIAS,0,0.5,N\n" + std::string(name) + ",1.0,2.0,S\n";
        // Works on the string in place, so it has to run before the write.
        text_classifier::stream_opener::scramble(text);
        dir.write(std::string("models/") + name + ".dat", text);
    }
    // The folder lies inside the temp_dir and is valid only while that object lives.
    return (dir.path() / "models").string();
}

TEST(classifier_bridge, loads_the_models_of_blocked_classifiable_categories)
{
    temp_dir dir;
    br::rule_dynamic rules;
    rules.models_folder = model_folder(dir, {"gambling", "games", "drugs"});
    br::rule_categories categories;
    const struct {
        const char* name;
        std::uint64_t classifiers;
        std::uint64_t blocked;
        // The expected set is the overlap of the two masks, cut down to categories that have a
        // model kind. Drugs has a file and is blocked, but is not among the classifiers of its
        // row, so it stays unloaded.
        std::uint64_t loaded;
    } rows[] = {
        {"both masks", bit("gambling") | bit("games"), bit("gambling") | bit("games"),
         bit("gambling") | bit("games")},
        {"blocked only", bit("gambling"), bit("gambling") | bit("drugs"), bit("gambling")},
        {"no common bit", bit("games"), bit("gambling"), 0},
        {"a category without a model kind", bit("news_media"), bit("news_media"), 0},
    };
    for (const auto& row : rows) {
        rules.classifiers = row.classifiers;
        categories.blocked = row.blocked;
        const br::classifier bridge(rules, categories);
        EXPECT_EQ(bridge.loaded_mask(), row.loaded) << row.name;
        // With nothing loaded, get() returns null rather than an empty classifier.
        EXPECT_EQ(bridge.get() != nullptr, row.loaded != 0) << row.name;
    }
    // A model that should be loaded but is missing stops the policy build.
    rules.classifiers = categories.blocked = bit("weapons");
    // Both masks ask for weapons, but the folder holds only gambling, games and drugs.
    EXPECT_THROW(br::classifier(rules, categories), std::exception);
}

TEST(classifier_bridge, the_ten_model_categories_match_their_names)
{
    ASSERT_EQ(br::classifier::models().size(), 10u);
    for (const auto& [mask, name] : br::classifier::models()) {
        // Each mask in the table must equal the mapper's bit for its name, or a score would be
        // credited to another category.
        EXPECT_EQ(mask, categories::mapper().map_subscription(name)) << name;
    }
}

TEST(classifier_bridge, convert)
{
    br::rule_dynamic rules;
    rules.probability = 0.4;
    // No models folder is set: convert gets its scores from the caller and needs only the
    // threshold.
    const br::classifier bridge(rules, {});
    using results = std::map<std::string, text_classifier::result>;
    const struct {
        const char* name;
        results input;
        std::uint64_t mask;
        // Entries read name:percent:words and are joined by ";". The percentage is cut, not
        // rounded: 0.876 gives 87. The input is a std::map, so drugs comes before gambling however
        // the row lists them, and games at 0.1 falls below 0.4 and is dropped.
        const char* details;
    } rows[] = {
        {"one entry", {{"gambling", {"casino", 0.876}}}, bit("gambling"), "gambling:87:casino"},
        {"exactly at the threshold counts", {{"games", {"+play,", 0.4}}}, bit("games"), "games:40:+play,"},
        {"below the threshold", {{"games", {"+play,", 0.399}}}, 0, ""},
        {"empty words whatever the probability", {{"games", {"", 1.0}}}, 0, ""},
        {"unknown category name", {{"not_a_category", {"x", 0.9}}}, 0, ""},
        {"several, in name order",
         {{"gambling", {"a", 0.5}}, {"drugs", {"b", 0.99}}, {"games", {"c", 0.1}}},
         bit("gambling") | bit("drugs"),
         "drugs:99:b;gambling:50:a"},
        {"nothing", {}, 0, ""},
    };
    for (const auto& row : rows) {
        const auto out = bridge.convert(row.input);
        EXPECT_EQ(out.mask, row.mask) << row.name;
        EXPECT_EQ(out.details, row.details) << row.name;
    }
}

} // namespace
