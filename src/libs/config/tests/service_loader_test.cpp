/*
 * Checks how the load derives the settings of the filtering engines from shared files and from
 * what the policies ask for. Every load starts from a private copy of the sample configuration
 * that the test edits first. Data a policy needs must exist or the load fails; data no policy
 * needs is not even opened, which is shown by deleting the files. The influence also runs the
 * other way: when an engine ends up without data, the matching option is cleared in the policies.
 * The last test covers the name check that keeps configured names from reaching outside their
 * folder.
 */
#include "config/loader.h"
#include "config/service_loader.h"
#include "sample_tree.h"

#include <gtest/gtest.h>

namespace {

using cfg::test::failure_case;
using cfg::test::sample_tree;

// Both prefixes end in a slash and are joined to file names by literal concatenation, including
// inside the expected messages.
#define T "etc/trelvik/"
#define POLICIES "etc/trelvik/policies/"

TEST(service_loader, failures)
{
    // With its two brackets this is 1048578 bytes, two above the limit. It is still a valid empty
    // array, so only the size can make it fail. The row stores a pointer into this string, which
    // must therefore outlive the table.
    const std::string big_tokens = "[" + std::string(1048576, ' ') + "]";
    // Rows for adblock.json and privacy.json replace the whole file, since their top level is an
    // array and `patch` edits objects by key. The `use_ml_domains` row has a key and a value
    // error, so `expect_failures` also requires the error to name that key and its file. For
    // tokens, an empty `name` or `value` is an error, while leaving one out is accepted further
    // below.
    const failure_case rows[] = {
        {T "adblock.json", nullptr, nullptr,
         "json::array::from_file - file '@/" T "adblock.json' does not exist or is not accessible"},
        {T "adblock.json", nullptr, R"([{"name": "easylist"}])",
         "json::object::operator - cannot find attribute enable"},
        {T "adblock.json", nullptr, R"([{"enable": true, "name": "missing"}])",
         "load_module_adblock - adblock subscription '@/var/spool/adblock/missing.txt' is not accessible or "
         "does not exist"},
        {T "privacy.json", nullptr, R"([{"enable": true, "name": "gone"}])",
         "load_module_privacy - privacy subscription '@/var/spool/privacy/gone.txt' is not accessible or "
         "does not exist"},
        // List names become files under var/spool and must stay there.
        {T "adblock.json", nullptr, R"([{"enable": true, "name": "../../../etc/passwd"}])",
         "load_module_adblock - adblock subscription name '../../../etc/passwd' in file '@/" T
         "adblock.json' is not a plain file name"},
        {T "privacy.json", nullptr, R"([{"enable": true, "name": "a/b"}])",
         "load_module_privacy - privacy subscription name 'a/b' in file '@/" T
         "privacy.json' is not a plain file name"},
        {POLICIES "kids/rules/block_annoyances.json", "hide_yt_suggestions", "true",
         "load_module_youtube - subscription '@/var/spool/youtube/yt_annoyances_suggestions.txt' is not "
         "accessible or does not exist"},
        {T "adult.json", nullptr, "{}", "json::object::operator - cannot find attribute count_type"},
        {T "categories.json", nullptr, nullptr, "cannot file the categories.json file in etc/trelvik folder"},
        {T "categories.json", "use_ml_domains", "1",
         "json::value - type is not bool, type - value_decimal, s_ - , d_ - 1, b_ - 0, o_ - "},
        {T "bypass_tokens.json", nullptr, nullptr,
         "file::reader cannot open file '@/" T "bypass_tokens.json'"},
        {T "bypass_tokens.json", nullptr, big_tokens.c_str(),
         "file::reader file '@/" T "bypass_tokens.json' is bigger than limit 1048576"},
        {T "bypass_tokens.json", nullptr, "{}", "loader::load_bypass - cannot create array from file"},
        {T "bypass_tokens.json", nullptr, "[1]", "loader::load_bypass - array item is not an object"},
        {T "bypass_tokens.json", nullptr, R"([{"name": 1}])", "loader::load_bypass - 'name' is not string"},
        {T "bypass_tokens.json", nullptr, R"([{"name": ""}])",
         "loader::load_bypass - 'name' cannot be empty"},
        {T "bypass_tokens.json", nullptr, R"([{"value": false}])",
         "loader::load_bypass - 'value' is not string"},
        {T "bypass_tokens.json", nullptr, R"([{"value": ""}])",
         "loader::load_bypass - 'value' cannot be empty"},
    };
    cfg::test::expect_failures(rows);

    // No enabled policy at all (no default folder either).
    const sample_tree tree;
    tree.remove(POLICIES);
    // The folder is put back empty, so the load gets as far as finding no policies instead of
    // stopping at a missing folder.
    std::filesystem::create_directories(tree.path(POLICIES));
    EXPECT_EQ(tree.load_error(),
              "config_storage::service_loader - cannot set hvytgd daemon port because policies are empty");
}

// Switches features off in the listed policies and deletes the files behind them. `failures` shows
// that the untouched sample cannot load without adblock.json or bypass_tokens.json, so a
// successful load here proves that they were skipped.
TEST(service_loader, engines_follow_the_policies)
{
    namespace fs = std::filesystem;
    const sample_tree tree;
    // Nobody blocks ads, protects privacy or allows bypassing: those files are not read.
    for (const auto* p : {"default", "Sales", "lab", "staff", "kids"}) {
        const std::string base = std::string(POLICIES) + p;
        tree.patch(base + "/rules/block_annoyances.json", "block_ads", "false");
        tree.patch(base + "/rules/block_annoyances.json", "protect_privacy", "false");
        tree.patch(base + "/policy.json", "bypass_allowed", "false");
        tree.patch(base + "/rules/block_adult.json", "fulltext_detection_enable", "false");
        tree.patch(base + "/rules/block_categories.json", "block_ctiru", "false");
        tree.write(base + "/rules/block_file_content.json", "[]");
    }
    tree.patch(POLICIES "kids/rules/block_adult.json", "enable_image_filtering", "true");
    // Three policies name two custom categories between them, but only `local_a` gets a directory.
    // This covers both a shared name and a name without data in one load.
    tree.write(POLICIES "kids/rules/block_categories_custom.json", R"(["local_a", "local_b"])");
    tree.write(POLICIES "lab/rules/block_categories_custom.json", R"(["local_b"])");
    tree.write(POLICIES "staff/rules/block_categories_custom.json", R"(["local_a"])");
    // Created empty: the directory's existence is enough for it to be listed.
    fs::create_directories(tree.path("var/spool/categories_custom/local_a"));
    tree.remove("etc/trelvik/adblock.json");
    tree.remove("etc/trelvik/privacy.json");
    tree.remove("etc/trelvik/bypass_tokens.json");
    tree.patch("etc/trelvik/categories.json", "use_ml_domains", "true");
    tree.remove("etc/trelvik/adult.json");

    const auto s = tree.load();
    const auto& e = s->service_config;
    EXPECT_TRUE(e.adblock_files.empty());
    EXPECT_TRUE(e.privacy_files.empty());
    EXPECT_TRUE(e.bypass_tokens.empty());
    EXPECT_TRUE(e.phrases_files.empty());
    EXPECT_TRUE(e.content_dbs.empty());
    EXPECT_TRUE(e.ctiru_files.empty());
    EXPECT_EQ(e.iwf_files.size(), 1u); // every loaded policy blocks the IWF list
    // The `.ml.` file is chosen because `use_ml_domains` was set to true above. The test creates
    // neither this file nor the two image files below; only their paths are checked.
    EXPECT_EQ(e.categories_db, tree.path("var/spool/categories/definitions.ml.dat"));
    EXPECT_EQ(e.image_classifier_file, tree.path("var/spool/adult/image/classifier.dat"));
    EXPECT_EQ(e.image_skin_model_file, tree.path("var/spool/adult/image/skin_model.dat"));
    // `local_a` is named by two policies but listed once, and `local_b` is left out because it has
    // no directory.
    EXPECT_EQ(e.custom_dirs, (std::set<std::string>{tree.path("var/spool/categories_custom/local_a")}));
    for (const auto& p : s->policies) {
        EXPECT_FALSE(p.block_ads);
        if (p.name == L"kids") {
            // `local_b` stays in the policy although it has no directory. Names are cleared when
            // no directory is found at all, as the next test shows.
            EXPECT_EQ(p.custom_categories, (std::set<std::string>{"local_a", "local_b"})); // names are kept
        }
    }
}

// Here the policies still ask for the features, but the data behind them is missing or disabled.
// The load must succeed and clear the options instead of failing.
TEST(service_loader, switches_off_what_has_no_data)
{
    const sample_tree tree;
    // The only subscription is present but disabled, so there are no ad lists and `block_ads` must
    // be false in every policy afterwards. Privacy lists are separate and stay on.
    tree.write("etc/trelvik/adblock.json", R"([{"enable": false, "name": "easylist"}])");
    tree.write(POLICIES "kids/rules/block_categories_custom.json", R"(["nowhere"])");
    tree.remove("etc/trelvik/adult.json"); // full-text detection stays on, counting mode off
    tree.write(
        "etc/trelvik/bypass_tokens.json",
        R"([{"name": "first", "value": "v"}, {"name": "second", "value": "v"}, {"name": "only-name"}, {"note": 1}])");
    tree.patch(POLICIES "kids/rules/block_annoyances.json", "hide_yt_comments", "true");
    // An empty file will do. Without one the load would fail, as it does for `hide_yt_suggestions`
    // in `failures`.
    tree.write("var/spool/youtube/yt_annoyances_comments.txt", "");

    const auto s = tree.load();
    const auto& e = s->service_config;
    EXPECT_TRUE(e.adblock_files.empty());
    EXPECT_FALSE(e.privacy_files.empty());
    EXPECT_TRUE(e.custom_dirs.empty());
    EXPECT_FALSE(e.phrases_count_type);
    EXPECT_EQ(e.phrases_files.size(), 1u);
    // Tokens are keyed by value and the first name wins, so "second" is dropped as another "v". A
    // missing value becomes the empty key, and the entry with neither field adds nothing.
    EXPECT_EQ(e.bypass_tokens, (history::graylist_tokens{{"v", "first"}, {"", "only-name"}}));
    EXPECT_EQ(e.yt_comments_file, tree.path("var/spool/youtube/yt_annoyances_comments.txt"));
    EXPECT_TRUE(e.yt_other_file.empty());
    for (const auto& p : s->policies) {
        EXPECT_FALSE(p.block_ads);
        EXPECT_TRUE(p.custom_categories.empty());
    }
}

} // namespace

namespace {

// The check looks at the characters of a name only, before it becomes part of a path, so no files
// are needed here.
TEST(service_loader, names_that_become_paths)
{
    // Dots are fine inside or at the start of a name, even three of them; only names that are
    // exactly "." or ".." are refused.
    for (const char* ok : {"easylist", "my_list-2.x", "A.b", "...x"})
        EXPECT_TRUE(cfg::is_plain_name(ok)) << ok;
    // Besides path separators of both kinds, this refuses the empty name, spaces, line breaks and
    // bytes outside ASCII, such as the two UTF-8 bytes that end "caf\xc3\xa9".
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "caf\xc3\xa9", "sp ace", "back\\slash", "nl\n"})
        EXPECT_FALSE(cfg::is_plain_name(bad)) << bad;
}

} // namespace
