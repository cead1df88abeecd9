/*
 * Loads a sample installation tree from disk and checks that the resulting storage record holds
 * what the tree's files say. Each test builds its own sample_tree, so tests can run in any order
 * and may damage their tree freely. One test compares a full load field by field, one loads the
 * same tree twice, and one removes folders to see which error the load reports. The helpers build
 * expected values or pick a policy by name, so the assertions can be written with readable names
 * instead of raw masks and list positions.
 */
#include "config/storage_factory.h"
#include "engines/category_mapper.h"
#include "policy/address_parser.h"
#include "sample_tree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using cfg::test::sample_tree;

// ORs together the mapper's bit for each name. A name the mapper doesn't know yields 0 and adds
// nothing, so spell names as in the mapper's table or the expected mask will lack a bit.
std::uint64_t mask_of(std::initializer_list<const char*> names)
{
    const categories::mapper m;
    std::uint64_t mask = 0;
    for (const auto* n : names)
        mask |= m.map_subscription(n);
    return mask;
}

// Returns a reference into s.policies, valid only while that storage lives. A missing name throws,
// which fails the calling test instead of dereferencing the end iterator.
const br::policy& find(const cfg::storage& s, const std::wstring& name)
{
    const auto it = std::find_if(s.policies.begin(), s.policies.end(),
                                 [&](const br::policy& p) { return p.name == name; });
    if (it == s.policies.end())
        throw std::runtime_error("no such policy");
    return *it;
}

// A text that doesn't parse records a test failure but doesn't stop the test; the caller still
// receives whatever the address then holds.
br::ipv6_address v6(const char* text)
{
    br::ipv6_address a;
    EXPECT_TRUE(br::address_parser::parse_ip6(text, a));
    return a;
}

// The expected values mirror the sample tree, so a change to the sample has to be matched here.
// Policies come first, then the engine settings gathered from them, then ICAP and history.
TEST(storage_factory, sample_tree_loads_as_written)
{
    const sample_tree tree;
    const auto config = tree.load();
    // s and the policy references below point into the record that config owns, so config has to
    // stay in scope to the end of the test.
    const auto& s = *config;

    // Folder order: upper case before lower case; the disabled one is left out.
    std::vector<std::wstring> names;
    for (const auto& p : s.policies)
        names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"sales", L"default", L"kids", L"lab", L"staff"}));

    EXPECT_EQ(s.response_options.product_name, "Halvetra");
    EXPECT_EQ(s.response_options.blocked_page, tree.path("etc/blocked_page.html"));
    EXPECT_EQ(s.ldap_options.dc1.host, "127.0.0.1"); // the sample directory is on loopback
    EXPECT_EQ(s.ldap_options.dc2.timeout, 15u);
    EXPECT_EQ(s.ldap_options.cache_time, 3600u);
    EXPECT_EQ(s.ldap_options.connection.type, 0);
    EXPECT_EQ(s.ldap_options.bind.password, "sample-secret");

    const auto& def = find(s, L"default");
    // All 64 bits set, the largest priority the type can hold.
    EXPECT_EQ(def.priority, ~std::uint64_t{0});
    EXPECT_TRUE(def.schedules.empty());
    EXPECT_TRUE(def.members.user_names.empty());
    // Flags of 0 still leave an entry in the map; the domain is not dropped.
    EXPECT_EQ(def.exclusions.domains, (std::map<std::string, br::scan_flags>{{"windowsupdate.com", 0}}));
    // These names are bits 35, 23 and 40 of the mask; their order in the list makes no difference.
    EXPECT_EQ(def.rule_categories.blocked, mask_of({"nudity_pornography", "gambling", "proxy_anonymizer"}));
    EXPECT_TRUE(def.rule_categories.block_ctiru);
    EXPECT_EQ(def.rule_adult.heuristics_list, tree.path("var/spool/adult/heuristics.conf"));
    EXPECT_TRUE(def.rule_adult.block_iwf && def.rule_adult.loaded);
    EXPECT_EQ(def.rule_adult.trusted_categories, mask_of({"education_science_research", "government"}));
    EXPECT_EQ(def.bump_mode, 1);
    EXPECT_EQ(def.non_bumped_categories, mask_of({"banking_insurance_finance", "health_medicine_fitness"}));
    // The expected mask is bit 9, so 512. The cast to a signed type loses nothing, since the
    // highest category bit is 53.
    EXPECT_EQ(def.recategorized_domains.at("intranet.corp.example"),
              static_cast<std::int64_t>(mask_of({"business_services_industry"})));
    EXPECT_EQ(def.rule_dynamic.models_folder, tree.path("var/spool/adult/classifier"));
    EXPECT_EQ(def.response_options.product_version, "7.1.0.3141");

    const auto& sales = find(s, L"sales");
    EXPECT_EQ(sales.priority, 50u);
    EXPECT_TRUE(sales.hide_history);
    EXPECT_EQ(sales.members.user_names, (std::set<std::string>{"CORP\\bob", "alice"}));
    EXPECT_EQ(sales.rule_http.domains, (std::set<std::string>{".tracker.example"}));
    EXPECT_TRUE(sales.protect_privacy);

    const auto& lab = find(s, L"lab");
    EXPECT_TRUE(lab.sslbump);
    EXPECT_EQ(lab.members.ip4_addresses, (std::set<std::uint64_t>{0xC0A81405}));
    EXPECT_EQ(lab.members.ip6_addresses, (std::set<br::ipv6_address>{v6("fd00::20")}));
    // Here the pair is a base address and a prefix length: 0xC0A81400 with 24 spans 0xC0A81400 to
    // 0xC0A814FF, which includes the single address 0xC0A81405 above.
    EXPECT_EQ(lab.members.ip4_subnets, (std::set<br::ip4_pair>{{0xC0A81400, 24}}));
    EXPECT_EQ(lab.members.ip6_subnets, (std::set<br::ip6_subnet>{{v6("fd00:20::"), 64}}));
    // The same pair type here holds the first and last address of a range; the last byte runs from
    // 0x0A to 0x63, so 10 to 99.
    EXPECT_EQ(lab.members.ip4_ranges, (std::set<br::ip4_pair>{{0x0A14000A, 0x0A140063}}));
    EXPECT_EQ(lab.exclusions.ip4_addresses, (std::map<std::uint64_t, br::scan_flags>{{0xC0A81401, 32}}));
    // The map key is the pair of base and prefix length, the value its flags: 63 sets the low six
    // bits, while 32 above sets just one of them.
    EXPECT_EQ(lab.exclusions.ip4_subnets, (std::map<br::ip4_pair, br::scan_flags>{{{0x0A000000, 8}, 63}}));
    EXPECT_EQ(lab.exclusions.ip4_ranges,
              (std::map<br::ip4_pair, br::scan_flags>{{{0xAC100001, 0xAC100032}, 3}}));
    EXPECT_EQ(lab.exclusions.content_types.at("application/pkix-crl"), 0u);
    EXPECT_EQ(lab.exclusions.request_uris.at("^https?://updates\\.lab\\.example/"), 8u);
    EXPECT_TRUE(lab.exclusions.exclude_by_referer);
    // 100 * 1024 * 1024.
    EXPECT_EQ(lab.rule_files.max_file_size, 104857600u);
    EXPECT_EQ(lab.rule_files.file_names, (std::set<std::string>{"*.exe", "*.msi"}));
    EXPECT_EQ(lab.rule_apps.allowed_domains, "corp.example");
    // This field is a wide string, so the narrow path goes through std::filesystem::path to be
    // converted.
    EXPECT_EQ(lab.rule_apps.safe_search_folder,
              std::filesystem::path(tree.path("var/spool/adult/safesearch")).wstring());

    const auto& staff = find(s, L"staff");
    // ASSERT rather than EXPECT, because the next lines dereference begin(), which is undefined on
    // an empty set.
    ASSERT_EQ(staff.members.ldap_groups.size(), 1u);
    EXPECT_EQ(staff.members.ldap_groups.begin()->dn, "CN=Staff,OU=Groups,DC=corp,DC=example");
    EXPECT_TRUE(staff.members.ldap_groups.begin()->recursive);
    EXPECT_TRUE(staff.exclusions.bypass_allowed);
    EXPECT_FALSE(staff.exclusions.bypass_adult);
    EXPECT_TRUE(staff.rule_youtube.enable);
    EXPECT_EQ(staff.rule_youtube.restrictions, 2);
    EXPECT_EQ(staff.rule_youtube.allowed_videos, (std::set<std::string>{"dQw4w9WgXcQ"}));
    ASSERT_EQ(staff.rule_youtube.blocked_categories.size(), 1u);
    // 20 is the key of the category, not a position; at() throws if it is absent.
    EXPECT_EQ(staff.rule_youtube.blocked_categories.at(20).name, "Gaming");
    EXPECT_EQ(staff.rule_youtube.daemon_port, 18891u);

    const auto& kids = find(s, L"kids");
    // Stops the test here if the count is wrong, since front() and back() need a non-empty list.
    ASSERT_EQ(kids.schedules.size(), 2u);
    const auto& school = kids.schedules.front();
    EXPECT_EQ(school.days,
              (std::set<br::weekday>{br::weekday::monday, br::weekday::tuesday, br::weekday::wednesday,
                                     br::weekday::thursday, br::weekday::friday}));
    EXPECT_FALSE(school.every_day);
    EXPECT_EQ(school.from, br::interval(8, 0));
    EXPECT_EQ(school.to, br::interval(15, 30));
    EXPECT_TRUE(kids.schedules.back().every_day);
    // 0.55 has no exact binary form, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(kids.rule_dynamic.probability, 0.55);
    EXPECT_EQ(kids.rule_dynamic.classifiers, mask_of({"nudity_pornography", "dating"}));
    EXPECT_EQ(kids.rule_adult.fulltext_detection_maximum_weight, 30);

    // Engines follow what the policies ask for.
    const auto& e = s.service_config;
    EXPECT_EQ(e.temp_dir, tree.path("var/temp"));
    EXPECT_EQ(e.adblock_files, (std::set<std::string>{tree.path("var/spool/adblock/easylist.txt")}));
    EXPECT_EQ(e.privacy_files, (std::set<std::string>{tree.path("var/spool/privacy/easyprivacy.txt")}));
    EXPECT_TRUE(e.yt_comments_file.empty());
    EXPECT_EQ(e.categories_db, tree.path("var/spool/categories/definitions.dat"));
    EXPECT_EQ(e.content_dbs, (std::set<std::string>{tree.path("var/spool/files/content.sqlite")}));
    EXPECT_EQ(e.phrases_files, (std::set<std::string>{tree.path("var/spool/adult/weighted.conf")}));
    EXPECT_TRUE(e.phrases_count_type);
    EXPECT_EQ(e.image_classifier_file, tree.path("var/spool/adult/image/classifier.dat"));
    EXPECT_EQ(e.image_skin_model_file, tree.path("var/spool/adult/image/skin_model.dat"));
    EXPECT_EQ(e.iwf_files, (std::set<std::string>{tree.path("var/spool/iwf/iwflist.dat")}));
    EXPECT_EQ(e.ctiru_files, (std::set<std::string>{tree.path("var/spool/ctiru/ctiru.dat")}));
    EXPECT_EQ(e.bypass_tokens,
              (history::graylist_tokens{{"T0k3n-teachers", "teachers"}, {"T0k3n-it", "it"}}));
    // The same port as staff's rule_youtube.daemon_port above.
    EXPECT_EQ(e.ytgd_port, 18891u);
    EXPECT_EQ(e.yt_seed_file, tree.path("var/spool/youtube_cache/videos.json"));

    // ICAP and activity settings.
    const auto& icap = s.icap_config;
    // Made of the product name and version checked above plus the architecture, joined by slashes.
    EXPECT_EQ(icap.server_text, "Halvetra/7.1.0.3141/amd64");
    EXPECT_EQ(icap.address, "127.0.0.1");
    EXPECT_EQ(icap.port, "1344");
    EXPECT_EQ(icap.threads, icap::default_threads()); // the sample leaves it to the cores
    EXPECT_TRUE(icap.dump_folder.empty());
    EXPECT_EQ(icap.max_unparsed, 524288u);
    // sales is the policy whose hide_history was checked above.
    EXPECT_EQ(icap.hidden_policies, (std::set<std::wstring>{L"sales"}));
    EXPECT_TRUE(icap.labels.enabled);
    // Guards the items[1] access below.
    ASSERT_EQ(icap.labels.items.size(), 2u);
    EXPECT_EQ(icap.labels.items[1].user_eui, "0A:1B:2C:3E:4F:5A");
    EXPECT_EQ(s.history_options.folder, tree.path("var/monitor"));
    // Of the low 24 bits, 0, 5 and 18 are clear. The ICAP settings must carry the same mask as the
    // history options.
    EXPECT_EQ(s.history_options.modules, 0xFBFFDE); // every store flag of the two enabled sections
    EXPECT_EQ(icap.modules, 0xFBFFDEu);
}

TEST(storage_factory, two_loads_give_equal_but_distinct_records)
{
    const sample_tree tree;
    const auto a = tree.load();
    const auto b = tree.load();
    // Both records are still alive here, so different addresses prove that the second load built a
    // new one.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->icap_config, b->icap_config);
    EXPECT_EQ(a->service_config, b->service_config);
    EXPECT_EQ(a->policies.size(), b->policies.size());
}

TEST(storage_factory, install_folders_are_checked_in_order)
{
    struct row {
        std::vector<const char*> removed;
        std::string message;
    };
    // Rows with more than one folder missing pin the order of the checks. Without var/temp and etc
    // the error names etc, so etc is checked before tmp; without var, var/temp is gone too, yet
    // var is named first.
    const row rows[] = {
        {{"bin"}, "cfg::loader::load - bin path '@/bin' does not exist or is not accessible"},
        {{"var/temp", "etc"}, "cfg::loader::load - etc path '@/etc' does not exist or is not accessible"},
        {{"var"}, "cfg::loader::load - var path '@/var' does not exist or is not accessible"},
        {{"var/temp"}, "cfg::loader::load - tmp path '@/var/temp' does not exist or is not accessible"},
    };
    for (const auto& r : rows) {
        // A fresh tree for each row, so folders removed for one row are present again for the
        // next.
        const sample_tree tree;
        for (const auto* f : r.removed)
            tree.remove(f);
        // The '@' in a row's message stands for the root of this tree, filled in before comparing.
        EXPECT_EQ(tree.load_error(), cfg::test::expand(r.message, tree));
    }

    // A plain file in place of etc passes the check and fails at the first file read.
    const sample_tree tree;
    // The folder has to go first, because a plain file can't be created under a name a folder
    // still holds.
    tree.remove("etc");
    tree.write("etc", "");
    EXPECT_EQ(tree.load_error(), "json::object::from_file - file '" +
                                     tree.path("etc/squid/auth_domain.json") +
                                     "' does not exist or is not accessible");
}

} // namespace
