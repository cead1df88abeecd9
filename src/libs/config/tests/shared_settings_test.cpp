/*
 * Checks the settings kept once for the whole installation, outside the policy folders. The first
 * test changes one shared file per row and expects the load to stop with an exact message. The
 * second changes several files in one tree, loads once, and verifies that each loaded policy
 * received the same values, with the daemon port also reaching the service settings.
 */
#include "config/loader.h"
#include "engines/category_mapper.h"
#include "sample_tree.h"

#include <gtest/gtest.h>

namespace {

using cfg::test::failure_case;
using cfg::test::sample_tree;

TEST(shared_settings, failures)
{
    // A null value with a key erases that key, which shows that the setting is required. A
    // `bump_mode` of -1 appears in the message as 18446744073709551615, which is 2^64 - 1, because
    // it is printed as an unsigned 64-bit number. Malformed JSON ("[") and a wrong top-level type
    // ("{}") give the same message for recategorized_domains.json.
    const failure_case rows[] = {
        {"etc/trelvik/subscriptions.json", "mangle_class", nullptr,
         "json::object::operator - cannot find attribute mangle_class"},
        {"etc/trelvik/youtube.json", "Verbose", nullptr,
         "json::object::operator - cannot find attribute Verbose"},
        {"etc/trelvik/youtube.json", "DaemonPort", "\"18891\"",
         "json::value - type is not decimal, type - value_string, s_ - 18891, d_ - 0, b_ - 0, o_ - "},
        {"etc/trelvik/ssl_bump.json", "bump_mode", "3", "unknown bump_mode 3 found in ssl_bump.json"},
        {"etc/trelvik/ssl_bump.json", "bump_mode", "-1",
         "unknown bump_mode 18446744073709551615 found in ssl_bump.json"},
        {"etc/trelvik/non_bumped_categories.json", nullptr, "[\"games\", 1]",
         "json::value - type is not string, type - value_decimal, s_ - , d_ - 1, b_ - 0, o_ - "},
        {"etc/trelvik/trusted_categories.json", nullptr, nullptr,
         "json::array::from_file - file '@/etc/trelvik/trusted_categories.json' does not exist or is not "
         "accessible"},
        {"etc/trelvik/recategorized_domains.json", nullptr, nullptr,
         "file::reader cannot open file '@/etc/trelvik/recategorized_domains.json'"},
        {"etc/trelvik/recategorized_domains.json", nullptr, "{}",
         "loader::load_replicated - cannot create array from file"},
        {"etc/trelvik/recategorized_domains.json", nullptr, "[",
         "loader::load_replicated - cannot create array from file"},
        {"etc/trelvik/recategorized_domains.json", nullptr, "[\"a.example\"]",
         "loader::load_replicated - recategorized_domains array item is not an object"},
        {"etc/trelvik/recategorized_domains.json", nullptr, R"([{"domain": 5}])",
         "loader::load_replicated - domain value is not string"},
        {"etc/trelvik/recategorized_domains.json", nullptr, R"([{"categories": "games"}])",
         "loader::load_replicated - categories value is not array"},
        {"etc/trelvik/recategorized_domains.json", nullptr, R"([{"categories": [1]}])",
         "loader::load_replicated - category item is not string"},
    };
    cfg::test::expect_failures(rows);
}

TEST(shared_settings, values_reach_every_policy)
{
    const categories::mapper m;
    const sample_tree tree;
    tree.patch("etc/trelvik/ssl_bump.json", "bump_mode", "2");
    // An unknown name adds nothing and is no error, and case is ignored, so the result equals
    // "games" alone.
    tree.write("etc/trelvik/non_bumped_categories.json", R"(["no_such_category", "GAMES"])");
    tree.write("etc/trelvik/trusted_categories.json", "[]");
    // Domains are lowercased, so the first two entries meet under one key and the later one wins,
    // leaving "dating". Entries without a domain, or whose categories map to nothing, are dropped.
    // The extra `note` key is ignored.
    tree.write("etc/trelvik/recategorized_domains.json", R"([
        {"domain": "Shop.Example", "categories": ["games"]},
        {"domain": "shop.example", "categories": ["dating", ""]},
        {"domain": "unknown.example", "categories": ["", "no_such_category"]},
        {"categories": ["games"]},
        {"domain": "empty.example", "categories": []},
        {"domain": "extra.example", "categories": ["webmail"], "note": 1}])");
    tree.patch("etc/trelvik/youtube.json", "DaemonPort", "19000");
    tree.patch("etc/trelvik/youtube.json", "Verbose", "true");
    tree.patch("etc/trelvik/subscriptions.json", "mangle_id", "true");
    tree.patch("etc/trelvik/subscriptions.json", "hide_tags", "false");
    const auto s = tree.load();
    for (const auto& p : s->policies) {
        EXPECT_EQ(p.bump_mode, 2);
        EXPECT_EQ(p.non_bumped_categories, m.map_subscription("games"));
        EXPECT_EQ(p.rule_adult.trusted_categories, 0u);
        // Comparing the whole map also proves that the dropped entries left nothing behind, not
        // even a domain with a zero value.
        EXPECT_EQ(p.recategorized_domains,
                  (std::map<std::string, std::int64_t>{
                      {"shop.example", static_cast<std::int64_t>(m.map_subscription("dating"))},
                      {"extra.example", static_cast<std::int64_t>(m.map_subscription("webmail"))}}));
        EXPECT_EQ(p.rule_youtube.daemon_port, 19000u);
        EXPECT_TRUE(p.rule_youtube.verbose);
        EXPECT_TRUE(p.mangle_id);
        EXPECT_FALSE(p.hide_tags);
        // Not changed by this test, so it shows that editing its neighbours leaves other settings
        // alone.
        EXPECT_TRUE(p.replace_with_image);
    }
    // One `DaemonPort` feeds both sides: the policies and the service must agree on the port.
    EXPECT_EQ(s->service_config.ytgd_port, 19000u);
}

} // namespace
