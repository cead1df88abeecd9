/*
 * Checks how the folders under etc/trelvik/policies become the policies of a loaded storage.
 * Tables of single edits pin the errors for globals, schedules, members, rules and exclusions. The
 * value tests change a tree, load it and pick out one policy with find to read its fields. The
 * last test listens to the logger for mistakes that are reported without stopping the load. Its
 * sinks are shared by the whole process, so they have to be cleared before other code logs.
 */
#include "config/policy_loader.h"
#include "engines/category_mapper.h"
#include "kernel_daemon/zrlog.h"
#include "policy/address_parser.h"
#include "sample_tree.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using cfg::test::failure_case;
using cfg::test::sample_tree;

// These are macros and not constants so that they join neighbouring string literals at compile
// time, both in paths and inside expected messages. The trailing slash is part of each, so a file
// name follows directly.
#define KIDS "etc/trelvik/policies/kids/"
#define LAB "etc/trelvik/policies/lab/"
#define DEF "etc/trelvik/policies/default/"

// Returns a reference into s.policies, so the storage must outlive it. Names are matched in their
// loaded, lower-case form, and the first match wins when two folders give the same name. A missing
// policy throws, which fails the test instead of dereferencing end().
const br::policy& find(const cfg::storage& s, const std::wstring& name)
{
    const auto it = std::find_if(s.policies.begin(), s.policies.end(),
                                 [&](const br::policy& p) { return p.name == name; });
    if (it == s.policies.end())
        throw std::runtime_error("no such policy");
    return *it;
}

// Lists the names in stored order, so that a test can check order and duplicates together.
std::vector<std::wstring> names(const cfg::storage& s)
{
    std::vector<std::wstring> out;
    for (const auto& p : s.policies)
        out.push_back(p.name);
    return out;
}

TEST(policy_folders, failures)
{
    // A policies folder that is missing and one replaced by an empty file give different errors.
    // Custom category names are refused when they are empty, are "..", or contain a path such as
    // "../../etc", since any of these would lead outside a folder of their own.
    const failure_case rows[] = {
        {"etc/trelvik/apps.json", "google_apps_allowed_domains", nullptr,
         "json::object::operator - cannot find attribute google_apps_allowed_domains"},
        {"etc/trelvik/policies", nullptr, nullptr,
         "cannot enumerate folder @/etc/trelvik/policies, please check that folder exists"},
        {"etc/trelvik/policies", nullptr, "", "path is not a directory"},
        {DEF "rules/block_annoyances.json", nullptr, nullptr,
         "json::object::from_file - file '@/" DEF
         "rules/block_annoyances.json' does not exist or is not accessible"},
        {DEF "rules/block_annoyances.json", "hide_yt_other", nullptr,
         "json::object::operator - cannot find attribute hide_yt_other"},
        {DEF "rules/block_categories_custom.json", nullptr, "[\"a\", 5]",
         "json::value - type is not string, type - value_decimal, s_ - , d_ - 5, b_ - 0, o_ - "},
        // Custom category names become folders under var/spool.
        {DEF "rules/block_categories_custom.json", nullptr, "[\"../../etc\"]",
         "loader::load_policies - custom category name '../../etc' in file '@/" DEF
         "rules/block_categories_custom.json' is not a plain folder name"},
        {DEF "rules/block_categories_custom.json", nullptr, "[\"..\"]",
         "loader::load_policies - custom category name '..' in file '@/" DEF
         "rules/block_categories_custom.json' is not a plain folder name"},
        {DEF "rules/block_categories_custom.json", nullptr, "[\"\"]",
         "loader::load_policies - custom category name '' in file '@/" DEF
         "rules/block_categories_custom.json' is not a plain folder name"},
    };
    cfg::test::expect_failures(rows);
}

TEST(policy_folders, naming_order_and_kinds_of_entries)
{
    const sample_tree tree;
    namespace fs = std::filesystem;
    const auto policies = tree.root / "etc/trelvik/policies";
    // The name is compared after lower-casing, so DEFAULT is loaded as default and gets its
    // special treatment.
    fs::rename(policies / "default", policies / "DEFAULT"); // still the default policy
    fs::copy(policies / "kids", tree.root / "elsewhere", fs::copy_options::recursive);
    // The link target lies outside the policies folder, and the policy takes the name of the link,
    // linked, not that of the target.
    fs::create_directory_symlink(tree.root / "elsewhere", policies / "linked"); // followed
    // A leading dot does not hide a folder from the loader.
    fs::copy(policies / "kids", policies / ".hidden", fs::copy_options::recursive);
    // Both folders are loaded as kids, neither replacing the other. This step needs a file system
    // that tells upper from lower case.
    fs::copy(policies / "kids", policies / "KIDS", fs::copy_options::recursive); // same lower-case name
    // Plain files beside the policy folders are passed over, so no notes entry appears in the list
    // below.
    tree.write("etc/trelvik/policies/notes.txt", "not a policy");
    // A disabled policy is dropped even when the rest of its folder is broken.
    tree.patch("etc/trelvik/policies/archive/policy.json", "priority", "\"not even a number\"");
    const auto s = tree.load();
    // The order fits the folder names compared byte by byte before lower-casing: "." (0x2E), then
    // "D" (0x44) and "K" (0x4B), then "k" (0x6B). That is why the copy named KIDS comes ahead of
    // default's lower-case neighbours. Priority plays no part, as default has the largest value
    // yet stands second. The disabled archive is absent.
    EXPECT_EQ(names(*s), (std::vector<std::wstring>{L".hidden", L"default", L"kids", L"sales", L"kids",
                                                    L"lab", L"linked", L"staff"}));
    // The first policy is .hidden, a copy of kids, so it carries the priority of kids.
    EXPECT_EQ(s->policies.begin()->priority, 60u);
    const auto& def = find(*s, L"default");
    // The default policy gets the largest 64-bit value as its priority.
    EXPECT_EQ(def.priority, ~std::uint64_t{0});
    EXPECT_TRUE(def.schedules.empty());
}

TEST(policy_folders, folder_name_that_does_not_convert_fails_the_load)
{
    const sample_tree tree;
    // The byte 0xff never occurs in UTF-8, so this folder name has no wide-character form.
    std::filesystem::copy(tree.root / "etc/trelvik/policies/kids", tree.root / "etc/trelvik/policies/bad\xff",
                          std::filesystem::copy_options::recursive);
    // One bad folder name stops the whole load; it is not skipped. Comparing rfind(text, 0) with 0
    // tests only the start of the message, leaving the rest of the library's wording open.
    EXPECT_EQ(tree.load_error().rfind("filesystem error: Cannot convert character sequence", 0), 0u);
}

TEST(policy_folders, disabled_policy_needs_only_its_first_keys)
{
    const sample_tree tree;
    // The archive policy is disabled, yet show_debug must be there, because it is read before the
    // policy is dropped. Its priority, by contrast, may be unreadable, as the naming test shows.
    tree.patch("etc/trelvik/policies/archive/policy.json", "show_debug", nullptr);
    // This compares the whole message, including the key and file that follow the base text.
    EXPECT_EQ(tree.load_error(),
              "json::object::operator - cannot find attribute show_debug (key 'show_debug' in file '" +
                  (tree.root / "etc/trelvik/policies/archive/policy.json").string() + "')");
}

// bypass_duration is in minutes and may be at most 24 * 60 = 1440, so 1441 fails. -1 fails the
// same check, because it is read as 18446744073709551615. The limit holds for the default policy
// too.
TEST(policy_globals_schedule_members, failures)
{
    // A schedule must name all seven days and start before it ends on the same day: 8:00 to 8:00
    // and 9:00 to 8:59 are both refused, so an interval cannot run past midnight. The range
    // checks, hours 0 to 23 and minutes 0 to 59, come before that comparison, hour first. So 24:00
    // to 8:00 reports an invalid hour, and so does 25:61.
    const failure_case rows[] = {
        {KIDS "policy.json", "enabled", nullptr, "json::object::operator - cannot find attribute enabled"},
        {KIDS "policy.json", "priority", "true",
         "json::value - type is not decimal, type - value_bool, s_ - , d_ - 0, b_ - 1, o_ - "},
        {KIDS "policy.json", "bypass_privacy", nullptr,
         "json::object::operator - cannot find attribute bypass_privacy"},
        {KIDS "policy.json", "bypass_duration", "1441",
         "load_globals - policy bypass_duration cannot be more than 24 hours"},
        {KIDS "policy.json", "bypass_duration", "-1",
         "load_globals - policy bypass_duration cannot be more than 24 hours"},
        {DEF "policy.json", "bypass_duration", "1441",
         "load_globals - policy bypass_duration cannot be more than 24 hours"},
        {KIDS "schedule.json", nullptr, nullptr,
         "json::array::from_file - file '@/" KIDS "schedule.json' does not exist or is not accessible"},
        {KIDS "schedule.json", nullptr, "[1]",
         "json::value - type is not object, type - value_decimal, s_ - , d_ - 1, b_ - 0, o_ - "},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true},"from":{"hours":8,"minutes":0},"to":{"hours":9,"minutes":0}}])",
         "json::object::operator - cannot find attribute sun"},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true,"sun":true},"from":{"hours":8,"minutes":0},"to":{"hours":8,"minutes":0}}])",
         "policy_loader::load_schedule - from minutes are bigger or equal to to hours"},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true,"sun":true},"from":{"hours":9,"minutes":0},"to":{"hours":8,"minutes":59}}])",
         "policy_loader::load_schedule - from hours are bigger than to hours"},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true,"sun":true},"from":{"hours":24,"minutes":0},"to":{"hours":8,"minutes":0}}])",
         "br::interval - invalid hour"},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true,"sun":true},"from":{"hours":8,"minutes":0},"to":{"hours":9,"minutes":60}}])",
         "br::interval - invalid minute"},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true,"sun":true},"from":{"hours":25,"minutes":61},"to":{"hours":8,"minutes":0}}])",
         "br::interval - invalid hour"},
        {KIDS "schedule.json", nullptr,
         R"([{"days":{"mon":true,"tue":true,"wed":true,"thu":true,"fri":true,"sat":true,"sun":true},"from":{"hours":8},"to":{"hours":9,"minutes":0}}])",
         "json::object::operator - cannot find attribute minutes"},
        {LAB "members/user_name.json", nullptr, nullptr,
         "json::array::from_file - file '@/" LAB
         "members/user_name.json' does not exist or is not accessible"},
        {LAB "members/user_ip.json", nullptr, R"([{"value":" 10.0.0.1"}])",
         "policy: can not parse string to IPv4 or  IPv6 address:  10.0.0.1"},
        {LAB "members/user_ip.json", nullptr, R"([{"value":"999.1.1.1"}])",
         "policy: can not parse string to IPv4 or  IPv6 address: 999.1.1.1"},
        {LAB "members/user_ip.json", nullptr, R"([{"address":"10.0.0.1"}])",
         "json::object::operator - cannot find attribute value"},
        {LAB "members/user_ip_range.json", nullptr, R"([{"value":"10.0.0.5-10.0.0.1"}])",
         "policy: can not parse string to IPv4 or IPv6 range: 10.0.0.5-10.0.0.1"},
        {LAB "members/user_ip_subnet.json", nullptr, R"([{"value":"10.0.0.0/33"}])",
         "policy: can not parse string to IPv4 or IPv6 subnet: 10.0.0.0/33"},
        {LAB "members/user_ip_subnet.json", nullptr, R"([{"value":"10.0.0.0/123456789012345678901234"}])",
         "bad lexical cast: source type value could not be interpreted as target"},
        {LAB "members/user_ldap.json", nullptr, R"([{"name":"g","dn":"CN=g"}])",
         "json::object::operator - cannot find attribute recursive"},
        {LAB "members/user_ldap.json", nullptr, R"([{"name":"g","dn":"","recursive":false}])",
         "invalid (empty) LDAP group name or dn"},
        {LAB "members/user_ldap.json", nullptr, R"([{"name":"","dn":"CN=g","recursive":false}])",
         "invalid (empty) LDAP group name or dn"},
    };
    // For the member rows above, addresses are not trimmed, so a leading space fails. A range must
    // not run backwards, and an IPv4 prefix ends at 32. A prefix too long for a number fails
    // earlier, in the conversion, with a different message. An LDAP group needs both a name and a
    // dn.
    cfg::test::expect_failures(rows);
}

TEST(policy_globals_schedule_members, values)
{
    const sample_tree tree;
    // 1440 is the largest duration accepted.
    tree.patch(KIDS "policy.json", "bypass_duration", "1440");
    tree.patch(KIDS "policy.json", "tunnel_block", "true");
    tree.patch(KIDS "policy.json", "ignore_case_members", "false");
    // The first interval has no days and lasts one minute, the shortest that passes. The second
    // covers the weekend from 0:00 to 23:59, the longest that passes.
    tree.write(KIDS "schedule.json", R"([
        {"days":{"mon":false,"tue":false,"wed":false,"thu":false,"fri":false,"sat":false,"sun":false},
         "from":{"hours":8,"minutes":0},"to":{"hours":8,"minutes":1}},
        {"days":{"mon":false,"tue":false,"wed":false,"thu":false,"fri":false,"sat":true,"sun":true},
         "from":{"hours":0,"minutes":0},"to":{"hours":23,"minutes":59}}])");
    // Names are stored as written: "Alice" and "alice" stay apart, and only the exact repeat is
    // dropped by the set.
    tree.write(KIDS "members/user_name.json", R"([{"value":"Alice"},{"value":"alice"},{"value":"alice"}])");
    // One file holds both address families, and the loader sorts them into separate sets.
    tree.write(KIDS "members/user_ip.json", R"([{"value":"::1"},{"value":"10.0.0.1"}])");
    // A range of a single address is valid, since its ends may be equal.
    tree.write(KIDS "members/user_ip_range.json", R"([{"value":"10.0.0.1-10.0.0.1"},{"value":"::1-::2"}])");
    tree.write(KIDS "members/user_ip_subnet.json", R"([{"value":"192.168.1.7/24"}])");
    // The default policy reads neither schedule nor members.
    tree.remove(DEF "schedule.json");
    tree.remove(DEF "members");
    const auto s = tree.load();
    const auto& kids = find(*s, L"kids");
    EXPECT_EQ(kids.exclusions.bypass_duration, 1440u);
    EXPECT_EQ(kids.tunnel_block, 1);
    EXPECT_EQ(kids.bump_mode, 1); // the shared block is copied before the policy's own flag
    EXPECT_FALSE(kids.members.ignore_case);
    ASSERT_EQ(kids.schedules.size(), 2u);
    // A schedule with every day switched off is kept with an empty day set. It is not dropped, nor
    // taken to mean every day.
    EXPECT_TRUE(kids.schedules.front().days.empty());
    EXPECT_FALSE(kids.schedules.front().every_day);
    EXPECT_EQ(kids.schedules.back().days,
              (std::set<br::weekday>{br::weekday::sunday, br::weekday::saturday}));
    EXPECT_EQ(kids.members.user_names, (std::set<std::string>{"Alice", "alice"}));
    EXPECT_EQ(kids.members.ip4_addresses, (std::set<std::uint64_t>{167772161}));
    ASSERT_EQ(kids.members.ip6_addresses.size(), 1u);
    // IPv6 bytes are in network order, so the 1 of ::1 is in the last of the sixteen.
    EXPECT_EQ(kids.members.ip6_addresses.begin()->bytes[15], 1);
    EXPECT_EQ(kids.members.ip4_ranges, (std::set<br::ip4_pair>{{167772161, 167772161}}));
    EXPECT_EQ(kids.members.ip6_ranges.size(), 1u);
    EXPECT_EQ(kids.members.ip4_subnets, (std::set<br::ip4_pair>{{0xC0A80107, 24}}));
}

TEST(policy_exclusions, failures)
{
    // An exclusion needs a value and a scan object with all six flags, so leaving out http alone
    // fails. The value is read first: the number 5 is reported even though its scan object is
    // empty. The default policy must have its exclusion files as well, unlike its schedule and
    // members.
    const failure_case rows[] = {
        {LAB "exclusions/advanced.json", "exclude_by_referer", nullptr,
         "json::object::operator - cannot find attribute exclude_by_referer"},
        {LAB "exclusions/domain_name.json", nullptr, R"([{"value":"a.example"}])",
         "json::object::operator - cannot find attribute scan"},
        {LAB "exclusions/domain_name.json", nullptr,
         R"([{"value":"a.example","scan":{"adult":true,"categories":true,"file":true,"adblock":true,"privacy":true}}])",
         "json::object::operator - cannot find attribute http"},
        {LAB "exclusions/content_type.json", nullptr, R"([{"value":5,"scan":{}}])",
         "json::value - type is not string, type - value_decimal, s_ - , d_ - 5, b_ - 0, o_ - "},
        // An address that does not parse fails before its flags are read.
        {LAB "exclusions/domain_ip.json", nullptr, R"([{"value":"intranet"}])",
         "policy::load_exclusions - can not parse string to IPv4 or IPv6 address: intranet"},
        {LAB "exclusions/domain_ip_range.json", nullptr, R"([{"value":"10.0.0.9-10.0.0.1","scan":{}}])",
         "policy::load_exclusions - can not parse string to IPv4 or IPv6 range: 10.0.0.9-10.0.0.1"},
        {LAB "exclusions/domain_ip_subnet.json", nullptr, R"([{"value":"10.0.0.0/40"}])",
         "policy::load_exclusions - can not parse string to IPv4 or IPv6 subnet: 10.0.0.0/40"},
        {DEF "exclusions/request_uri.json", nullptr, nullptr,
         "json::array::from_file - file '@/" DEF
         "exclusions/request_uri.json' does not exist or is not accessible"},
    };
    cfg::test::expect_failures(rows);
}

TEST(policy_exclusions, values)
{
    const std::string none =
        R"({"adult":false,"categories":false,"file":false,"adblock":false,"privacy":false,"http":false})";
    const std::string all =
        R"({"adult":true,"categories":true,"file":true,"adblock":true,"privacy":true,"http":true})";
    const sample_tree tree;
    // The same domain is listed twice, first with no flags and then with all of them.
    tree.write(LAB "exclusions/domain_name.json", R"([{"value":"Example.COM","scan":)" + none +
                                                      R"(},{"value":"Example.COM","scan":)" + all + "}]");
    // IPv6 forms are accepted and not kept (their flags are not even read).
    tree.write(LAB "exclusions/domain_ip.json", R"([{"value":"2001:db8::1"}])");
    tree.write(LAB "exclusions/domain_ip_range.json", R"([{"value":"2001:db8::1-2001:db8::ff"}])");
    tree.write(LAB "exclusions/domain_ip_subnet.json", R"([{"value":"2001:db8::/32","scan":)" + all + "}]");
    const auto s = tree.load();
    const auto& lab = find(*s, L"lab");
    // One entry remains, with all six flag bits set: 1 + 2 + 4 + 8 + 16 + 32 = 63. The domain
    // keeps its upper-case letters, so loading does not normalise it.
    EXPECT_EQ(lab.exclusions.domains, (std::map<std::string, br::scan_flags>{{"Example.COM", 63}}));
    // The IPv6 entries load without an error but leave the three IPv4 containers empty.
    EXPECT_TRUE(lab.exclusions.ip4_addresses.empty());
    EXPECT_TRUE(lab.exclusions.ip4_ranges.empty());
    EXPECT_TRUE(lab.exclusions.ip4_subnets.empty());
}

} // namespace

namespace {

// Collects messages logged at exactly warning level; other levels are ignored, errors included.
struct warnings_sink final : zrlog::isink {
    void write(zrlog::severity_level level, const std::string& message) override
    {
        if (level == zrlog::severity_level::warning)
            lines.push_back(message);
    }
    std::vector<std::string> lines;
};

// Looks for the text anywhere in a line, so the tests do not depend on what else the logged
// message contains.
bool any_holds(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

} // namespace

TEST(policy_folders, mistakes_that_load_are_warned_of)
{
    const sample_tree tree;
    // One known name and one misspelt one, so the test can see that the known name still takes
    // effect.
    tree.patch(KIDS "rules/block_categories.json", "blocked_categories", R"(["gambling", "gamblign"])");
    // Both policies are given priority 60 so that they clash whatever the sample holds.
    tree.patch(KIDS "policy.json", "priority", "60");
    tree.patch(LAB "policy.json", "priority", "60");
    // The test keeps its own shared pointer, so the collected lines can still be read after the
    // logger has dropped the sink.
    auto sink = std::make_shared<warnings_sink>();
    zrlog::logger::add_sink(sink);
    // The result is held in a variable because find returns a reference into it.
    const auto loaded = tree.load();
    // Clearing comes before the checks, so that nothing logged later reaches this sink.
    zrlog::logger::clear_sinks();

    // The unknown name is skipped with a warning, and the blocked set equals that of gambling
    // alone.
    EXPECT_EQ(find(*loaded, L"kids").rule_categories.blocked,
              categories::mapper().map_subscription("gambling"));
    EXPECT_TRUE(any_holds(sink->lines, "unknown category name 'gamblign' in file '" +
                                           (tree.root / KIDS "rules/block_categories.json").string() + "'"))
        << testing::PrintToString(sink->lines);
    EXPECT_TRUE(any_holds(sink->lines, "policies 'kids' and 'lab' have the same priority 60"))
        << testing::PrintToString(sink->lines);

    // The sample as it is warns of nothing.
    const sample_tree clean;
    auto quiet = std::make_shared<warnings_sink>();
    zrlog::logger::add_sink(quiet);
    clean.load();
    zrlog::logger::clear_sinks();
    // Comparing with an empty list, not calling empty(), makes a failure print the unexpected
    // warnings.
    EXPECT_EQ(quiet->lines, std::vector<std::string>{});
}
