/*
 * Checks how the files in the default policy's rules folder turn into fields of a loaded policy,
 * and with which message a bad file stops the load. Each case works on its own temporary copy of
 * the sample configuration, changes it there, and runs the full load through `sample_tree`, so the
 * loader is tested from JSON text to finished storage. One table lists changes that must fail,
 * with exact messages. The other pairs each change with a check on the default policy, covering
 * clamping, fallbacks, trimming and duplicates. A last test covers a rule that depends on a shared
 * settings file as well as a rules file.
 */
#include "config/policy_loader.h"
#include "engines/category_mapper.h"
#include "sample_tree.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using cfg::test::failure_case;
using cfg::test::sample_tree;

// Joined to a file name by adjacent literal concatenation, so the space in `R "youtube.json"`
// matters: without it the compiler reads `R"` as the start of a raw string. For the same reason
// the `R"(...)"` literals below are not touched by this macro, since raw strings are recognised
// before macros are expanded.
#define R "etc/trelvik/policies/default/rules/"

// Finds the policy by name, so the checks don't depend on the order in which policies were loaded.
// The reference points into `s.policies`, so the caller must keep the storage alive while using
// it.
const br::policy& default_policy(const cfg::storage& s)
{
    const auto it = std::find_if(s.policies.begin(), s.policies.end(),
                                 [](const br::policy& p) { return p.name == L"default"; });
    // Throwing makes the running test fail with a readable reason, where dereferencing the end
    // iterator would be undefined behaviour.
    if (it == s.policies.end())
        throw std::runtime_error("no default policy");
    return *it;
}

// Values of the wrong type, missing required keys and unusable files must abort the whole load. A
// row with a key patches one entry and leaves the rest of the file valid, so the message can only
// come from that entry. A row without a key replaces the file, or removes it when the value is
// null too, as for block_useragents.json.
TEST(policy_rules, failures)
{
    // Two braces around 1048576 spaces make 1048578 bytes, two over the limit quoted in the
    // expected message. The text is still a valid empty JSON object, so size is the only reason to
    // reject it. It must be declared before the table and outlive it, because a row keeps only the
    // `c_str()` pointer.
    const std::string big_youtube = "{" + std::string(1048576, ' ') + "}";
    // Values are JSON text, so a JSON string needs its own quotes: `"\"1\""` is the string "1",
    // while `"1"` is the number. Limits are tested next to their edge: a `max_size` of 4095 fails
    // here, and 4096 is accepted in `value_mapping`. For `probability`, 0.5 fails because the
    // setting is a whole percentage, not a fraction.
    const failure_case rows[] = {
        {R "block_adult.json", "heuristics_maximum_weight", "0",
         "heuristics_maximum_weight value must be > 0"},
        {R "block_adult.json", "heuristics_maximum_weight", "-5",
         "heuristics_maximum_weight value must be positive and > 0"},
        {R "block_adult.json", "fulltext_detection_maximum_weight", "0",
         "fulltext_detection_maximum_weight value must be > 0"},
        {R "block_adult.json", "fulltext_detection_maximum_weight", "-1",
         "fulltext_detection_maximum_weight value must be positive and > 0"},
        {R "block_adult.json", "fulltext_scan_css", nullptr,
         "json::object::operator - cannot find attribute fulltext_scan_css"},
        {R "block_categories.json", nullptr, "[]",
         "policy_loader::load_rule_categories - cannot create object from file"},
        {R "block_categories.json", nullptr, "{,}",
         "policy_loader::load_rule_categories - cannot create object from file"},
        {R "block_categories.json", "block_noncategorized_domains", "1",
         "policy_loader::load_rule_categories - block_noncategorized_domains value is not boolean"},
        {R "block_categories.json", "block_ctiru", "\"yes\"",
         "policy_loader::load_rule_categories - block_ctiru value is not boolean"},
        {R "block_categories.json", "blocked_categories", "\"games\"",
         "policy_loader::load_rule_categories - blocked_categories value is not boolean"},
        {R "block_categories.json", "blocked_categories", "[\"games\", 1]",
         "policy_loader::load_rule_categories - blocked_categories array item is not string"},
        {R "dynamic_categorization.json", nullptr, "\"x\"",
         "policy_loader::load_rule_dynamic_categories - cannot create object from file"},
        {R "dynamic_categorization.json", "analyze_request", "0",
         "policy_loader::load_dynamic_category - analyze_request value is not boolean"},
        {R "dynamic_categorization.json", "analyze_response", "null",
         "policy_loader::load_dynamic_category - analyze_response value is not boolean"},
        {R "dynamic_categorization.json", "check_delimiters", "\"true\"",
         "policy_loader::load_dynamic_category - check_delimiters value is not boolean"},
        {R "dynamic_categorization.json", "enabled", "1",
         "policy_loader::load_dynamic_category - enabled value is not boolean"},
        {R "dynamic_categorization.json", "classify_type", "\"1\"",
         "policy_loader::load_dynamic_category - classify_unknown_only value is not integer"},
        {R "dynamic_categorization.json", "probability", "0.5",
         "policy_loader::load_dynamic_category - probability value is not integer within [0:100]"},
        {R "dynamic_categorization.json", "token_proximity", "true",
         "policy_loader::load_dynamic_category - token_proximity value is not integer within [1:10]"},
        {R "dynamic_categorization.json", "classifiers", "{}",
         "policy_loader::load_dynamic_category - classifiers value is not array"},
        {R "dynamic_categorization.json", "classifiers", "[[]]",
         "policy_loader::load_dynamic_category - classifiers array item is not string"},
        {R "block_domains.json", nullptr, R"([{"domain":"a.example"}])",
         "json::object::operator - cannot find attribute value"},
        {R "block_useragents.json", nullptr, nullptr,
         "json::array::from_file - file '@/" R "block_useragents.json' does not exist or is not accessible"},
        {R "block_file_size.json", nullptr, R"({"enable": true, "max_size": 4095})",
         "max_size value must be positive and > 4096"},
        {R "block_file_size.json", nullptr, R"({"enable": true})",
         "json::object::operator - cannot find attribute max_size"},
        {R "apps.json", nullptr, R"({"enable_safe_search": false})",
         "json::object::operator - cannot find attribute enable_google_apps"},
        {R "youtube.json", nullptr, "[]", "policy_loader::load_youtube - cannot create object from file"},
        {R "youtube.json", nullptr, big_youtube.c_str(),
         "file::reader file '@/" R "youtube.json' is bigger than limit 1048576"},
        {R "youtube.json", "action", "\"1\"", "policy_loader::load_youtube - action value is not integer"},
        {R "youtube.json", "enable", "1", "policy_loader::load_youtube - enable value is not boolean"},
        {R "youtube.json", "restrictions", "true",
         "policy_loader::load_youtube - restrictions value is not integer"},
        {R "youtube.json", "rules", "[]", "policy_loader::load_youtube - rules value is not an object"},
        {R "youtube.json", "rules", R"({"allowed_channels": {}})",
         "policy_loader::load_youtube_set - data is not an array"},
        {R "youtube.json", "rules", R"({"blocked_videos": [1]})",
         "policy_loader::load_youtube_set - array item is not an object"},
        {R "youtube.json", "rules", R"({"blocked_videos": [{"video_id": 42}]})",
         "policy_loader::load_youtube_set - attribute value is not a string"},
        {R "youtube.json", "rules", R"({"blocked_categories": {}})",
         "policy_loader::load_youtube_categories - data is not an array"},
        {R "youtube.json", "rules", R"({"blocked_categories": ["x"]})",
         "policy_loader::load_youtube_set - array item is not an object"},
        {R "youtube.json", "rules", R"({"blocked_categories": [{"blocked": "yes"}]})",
         "policy_loader::load_youtube_category - blocked value is not boolean"},
        {R "youtube.json", "rules", R"({"blocked_categories": [{"category_name": 5}]})",
         "policy_loader::load_youtube_category - category_name is not a string"},
        {R "youtube.json", "rules", R"({"blocked_categories": [{"category_name": " \t "}]})",
         "policy_loader::load_youtube_category - category_name cannot be an empty string"},
        {R "youtube.json", "rules", R"({"blocked_categories": [{"category_id": "20"}]})",
         "policy_loader::load_youtube_category - category_id value is not integer"},
        {R "youtube.json", "rules", R"({"blocked_categories": [{"category_id": 0}]})",
         "policy_loader::load_youtube_category - category_id cannot be 0"},
        {R "youtube.json", "rules", R"({"blocked_categories": [{"category_id": -3}]})",
         "policy_loader::load_youtube_category - category_id cannot be 0"},
    };
    // A load that succeeds yields an empty error text, which matches none of the messages above,
    // so a row that stops failing is reported too.
    cfg::test::expect_failures(rows);
}

// Each row rewrites one rules file and checks the field it fills.
TEST(policy_rules, value_mapping)
{
    // One row captures this mapper by reference, so it must be declared before the table and live
    // through the loop. Taking the expected category value from it avoids fixing a number in the
    // test.
    const categories::mapper m;
    // Integers of the right type but outside the range mostly do not fail; they are replaced. A
    // weight of 10000 is cut to 9999, a `probability` of 101 or -5 becomes 0.4, a
    // `token_proximity` of 0 or 11 becomes 4, and a `classify_type` of 5 becomes 1. Values on the
    // edge are kept: `probability` 100 is stored as 1.0 and `token_proximity` 10 stays 10.
    const struct {
        const char* file;
        // Null means that `value` is the whole file, not one entry.
        const char* key;
        // Must not be null, unlike in `failure_case`: the loop below builds strings from it, both
        // for writing the file and for the trace text.
        const char* value;
        // A `std::function` rather than a plain function pointer, because one of the lambdas
        // captures the mapper.
        std::function<void(const br::policy&)> check;
    } rows[] = {
        {R "block_adult.json", "heuristics_maximum_weight", "10000",
         [](const br::policy& p) { EXPECT_EQ(p.rule_adult.heuristics_maximum_weight, 9999); }},
        {R "block_adult.json", "fulltext_detection_maximum_weight", "9999",
         [](const br::policy& p) { EXPECT_EQ(p.rule_adult.fulltext_detection_maximum_weight, 9999); }},
        {R "block_adult.json", "enable_heuristics", "false",
         [](const br::policy& p) { EXPECT_TRUE(p.rule_adult.heuristics_list.empty()); }},
        {R "block_categories.json", nullptr, "{}",
         [](const br::policy& p) {
             // Keys missing from this file are no error: an empty object blocks no category and
             // leaves the switch off.
             EXPECT_EQ(p.rule_categories.blocked, 0u);
             EXPECT_FALSE(p.rule_categories.block_ctiru);
         }},
        {R "block_categories.json", "blocked_categories", R"(["no_such", ""])",
         [](const br::policy& p) { EXPECT_EQ(p.rule_categories.blocked, 0u); }},
        {R "block_categories.json", "blocked_categories", R"(["Dating", "DATING"])",
         [&](const br::policy& p) { EXPECT_EQ(p.rule_categories.blocked, m.map_subscription("dating")); }},
        {R "dynamic_categorization.json", "probability", "100",
         [](const br::policy& p) { EXPECT_DOUBLE_EQ(p.rule_dynamic.probability, 1.0); }},
        {R "dynamic_categorization.json", "probability", "101",
         [](const br::policy& p) { EXPECT_DOUBLE_EQ(p.rule_dynamic.probability, 0.4); }},
        {R "dynamic_categorization.json", "probability", "-5",
         [](const br::policy& p) { EXPECT_DOUBLE_EQ(p.rule_dynamic.probability, 0.4); }},
        {R "dynamic_categorization.json", "token_proximity", "0",
         [](const br::policy& p) { EXPECT_EQ(p.rule_dynamic.token_proximity, 4); }},
        {R "dynamic_categorization.json", "token_proximity", "11",
         [](const br::policy& p) { EXPECT_EQ(p.rule_dynamic.token_proximity, 4); }},
        {R "dynamic_categorization.json", "token_proximity", "10",
         [](const br::policy& p) { EXPECT_EQ(p.rule_dynamic.token_proximity, 10); }},
        {R "dynamic_categorization.json", "classify_type", "5",
         [](const br::policy& p) { EXPECT_EQ(p.rule_dynamic.classify_type, 1); }},
        {R "dynamic_categorization.json", "classify_type", "2",
         [](const br::policy& p) { EXPECT_EQ(p.rule_dynamic.classify_type, 2); }},
        {R "dynamic_categorization.json", nullptr, "{}",
         [](const br::policy& p) {
             EXPECT_FALSE(p.rule_dynamic.models_folder.empty());
             EXPECT_TRUE(p.rule_dynamic.analyze_request);
             // The same 0.4 that an out-of-range `probability` falls back to, so a missing and an
             // unusable number end up alike.
             EXPECT_DOUBLE_EQ(p.rule_dynamic.probability, 0.4);
         }},
        {R "block_file_size.json", nullptr, R"({"enable": false})",
         [](const br::policy& p) { EXPECT_EQ(p.rule_files.max_file_size, 0u); }},
        {R "block_file_size.json", nullptr, R"({"enable": true, "max_size": 4096})",
         [](const br::policy& p) { EXPECT_EQ(p.rule_files.max_file_size, 4096u); }},
        {R "block_charset.json", nullptr, R"([{"value":"koi8-r"},{"value":"koi8-r"}])",
         [](const br::policy& p) {
             // The charset is listed twice in the row but kept once. The next two checks make sure
             // the entries did not land in another list; they rely on the sample tree leaving
             // those lists empty.
             EXPECT_EQ(p.rule_files.charsets, (std::set<std::string>{"koi8-r"}));
             EXPECT_TRUE(p.rule_files.exact_content_types.empty());
             EXPECT_TRUE(p.rule_http.methods.empty());
         }},
        {R "apps.json", nullptr, R"({"enable_safe_search": false, "enable_google_apps": true})",
         [](const br::policy& p) {
             // The row holds only the two switches, so the domain comes from the shared settings
             // of the sample tree. Turning `enable_google_apps` on is what brings it into the
             // policy.
             EXPECT_EQ(p.rule_apps.allowed_domains, "corp.example");
             EXPECT_TRUE(p.rule_apps.safe_search_folder.empty());
         }},
        {R "youtube.json", "restrictions", "7",
         [](const br::policy& p) { EXPECT_EQ(p.rule_youtube.restrictions, 2); }},
        {R "youtube.json", "restrictions", "0",
         [](const br::policy& p) { EXPECT_EQ(p.rule_youtube.restrictions, 0); }},
        {R "youtube.json", "action", "-4", [](const br::policy& p) { EXPECT_EQ(p.rule_youtube.action, 1); }},
        {R "youtube.json", "rules",
         R"({"blocked_videos": [{"video_id": "  abc \n"}, {"other": 1}, {"video_id": " "}],
                                        "blocked_categories": [{"category_id": 20, "category_name": " First ", "blocked": true},
                                                               {"category_id": 20, "category_name": "Second", "blocked": true},
                                                               {"category_id": 10, "category_name": "Off", "blocked": false},
                                                               {"category_id": 17, "blocked": true},
                                                               {"category_name": "No id", "blocked": true}]})",
         [](const br::policy& p) {
             // Identifiers are trimmed, so "  abc \n" is stored as "abc". An entry without
             // `video_id`, or with a blank one, is skipped without an error, whereas a blank
             // `category_name` fails the load.
             EXPECT_EQ(p.rule_youtube.blocked_videos, (std::set<std::string>{"abc"}));
             // Of the five entries, 20 and 17 remain: the second 20 is a duplicate, 10 is not
             // blocked, and the last has no identifier. This is an ASSERT because `at()` below
             // would throw on a missing key.
             ASSERT_EQ(p.rule_youtube.blocked_categories.size(), 2u);
             // The first entry for an identifier wins over the later "Second", and its name is
             // trimmed.
             EXPECT_EQ(p.rule_youtube.blocked_categories.at(20).name, "First");
             // A missing name is allowed and stored as empty; only a name that is present but
             // blank is an error.
             EXPECT_EQ(p.rule_youtube.blocked_categories.at(17).name, "");
         }},
    };
    for (const auto& r : rows) {
        // A new tree for each row keeps one row's change from leaking into the next.
        const sample_tree tree;
        // Patching keeps the other keys of the sample file, so the check sees the effect of one
        // setting; writing drops them all, which shows the defaults.
        if (r.key)
            tree.patch(r.file, r.key, r.value);
        else
            tree.write(r.file, r.value);
        // The checks are shared lambdas without row details, so this adds the file, key and value
        // to whatever failure they report.
        SCOPED_TRACE(std::string(r.file) + " " + (r.key ? r.key : "") + " = " + r.value);
        // Held in a variable because `default_policy` returns a reference into this storage.
        const auto s = tree.load();
        r.check(default_policy(*s));
    }
}

// Counterpart of the apps.json row in `failures`: the same rules file, without
// `enable_google_apps`, is rejected there but accepted here, because the shared list of domains is
// empty and the switch has nothing to control.
TEST(policy_rules, apps_without_shared_domains_needs_no_switch)
{
    const sample_tree tree;
    // The value is JSON text for an empty string. The key stays in place, so this tests an empty
    // list, not a missing setting.
    tree.patch("etc/trelvik/apps.json", "google_apps_allowed_domains", "\"\"");
    tree.write(R "apps.json", R"({"enable_safe_search": false})");
    // The temporary storage lives until the end of the full expression, long enough for `empty()`
    // to be read through the returned reference.
    EXPECT_TRUE(default_policy(*tree.load()).rule_apps.allowed_domains.empty());
}

} // namespace
