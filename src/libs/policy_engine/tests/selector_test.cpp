/*
 * Tests how a policy is selected for a user, an address and a moment. The helpers build policies
 * and parse addresses, and the fixture turns a policy list into a selector whose processors carry
 * only their policy's name, so an assertion can tell which policy won. Tests fill in members,
 * schedules and directory services first and build afterwards, because resolvers are requested
 * during the build. The later tests replace the directory with scripted or deferring fakes to
 * cover time-outs, errors, exceptions, concurrent selections and selections that finish through a
 * callback.
 */
#include "engine_fakes.h"
#include "policy/services.h"
#include "policy_engine/selector.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>

namespace {

using br::weekday;

br::policy named(const std::wstring& name, std::uint64_t priority)
{
    // Fields other than name and priority keep their defaults; each test adds the members and
    // schedules it needs.
    br::policy p;
    p.name = name;
    p.priority = priority;
    return p;
}

std::uint64_t ip4(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// Unlike ip4(), the 16 bytes stay in network order, most significant first, just as inet_pton
// writes them.
br::ipv6_address ip6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    br::ipv6_address out;
    std::memcpy(out.bytes.data(), a.s6_addr, 16);
    return out;
}

// Stands in for the real processor factory: it ignores the services and logger and keeps just the
// policy name, which pick() reads back.
br::processor_maker by_name()
{
    return [](const br::policy& p, const br::services&, const std::shared_ptr<br::ilogger>&) {
        return std::make_shared<test::named_processor>(p.name);
    };
}

const br::now monday_noon{12, 0, weekday::monday};

// GoogleTest creates a new fixture for each test, so log lines and a directory set in services do
// not carry over from one test to another.
struct selector_fixture : ::testing::Test {
    std::shared_ptr<test::recording_logger> logger = std::make_shared<test::recording_logger>();
    br::services services;

    std::unique_ptr<br::processors_impl> build(const std::list<br::policy>& policies)
    {
        return std::make_unique<br::processors_impl>(policies, services, logger, by_name());
    }
    // The chosen policy's name and the member text.
    static std::pair<std::string, std::string> pick(const br::processors_impl& s, const br::now& at,
                                                    const std::string& user, const std::string& ip)
    {
        // The marker shows whether select() writes the member: an expected empty string passes
        // only if the selection really cleared it.
        std::string member = "untouched";
        auto p = s.select(at, user, ip, member);
        const auto name = p->get_name();
        // Narrows the wide name one character at a time, which is right only for ASCII names such
        // as those used here.
        return {std::string(name.begin(), name.end()), member};
    }
};

TEST_F(selector_fixture, only_default_takes_everyone)
{
    auto s = build({named(L"default", 0)});
    EXPECT_EQ(pick(*s, monday_noon, "alice", "10.0.0.1"),
              std::make_pair(std::string("default"), std::string("default")));
    EXPECT_EQ(pick(*s, monday_noon, "", ""), std::make_pair(std::string("default"), std::string("default")));
    std::string member;
    EXPECT_TRUE(s->get_processor("bob", "::1", member));
    EXPECT_EQ(member, "default");
    // The first line belongs to the first pick. Later selections append their own lines, and the
    // get_processor() call is given no time, so its line could not be predicted. The final 12 is
    // the hour of monday_noon.
    EXPECT_EQ(logger->lines().front(), "matched alice 10.0.0.1 default [default] 1 12");
}

TEST_F(selector_fixture, no_default_policy_refuses_to_build)
{
    // Three ways to lack a default: an empty list, a list with only another name, and "Default",
    // which shows that the name is compared with case.
    for (const auto& policies : {std::list<br::policy>{}, std::list<br::policy>{named(L"kids", 5)},
                                 std::list<br::policy>{named(L"Default", 5)}}) {
        // A try block instead of EXPECT_THROW, because the message is checked as well as the
        // exception type.
        try {
            build(policies);
            ADD_FAILURE() << "built without a default policy";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "processors_impl::processors_impl - cannot start without default policy");
        }
    }
}

TEST_F(selector_fixture, higher_priority_wins_whatever_the_order)
{
    auto low = named(L"low", 10);
    auto high = named(L"high", 20);
    low.members.user_names = {"alice"};
    high.members.user_names = {"alice"};
    // The first list gives default priority 99, above both others, yet alice must still get
    // "high": default is the fallback whatever its priority. The second list reverses the order of
    // low and high.
    for (const auto& policies : {std::list<br::policy>{low, high, named(L"default", 99)},
                                 std::list<br::policy>{high, named(L"default", 0), low}}) {
        auto s = build(policies);
        EXPECT_EQ(pick(*s, monday_noon, "alice", "").first, "high");
        EXPECT_EQ(pick(*s, monday_noon, "bob", "").first, "default");
    }
}

TEST_F(selector_fixture, schedule_bounds_are_inclusive_to_the_minute)
{
    auto office = named(L"office", 10);
    office.members.user_names = {"alice"};
    br::schedule s;
    s.days = {weekday::monday};
    s.from = br::interval(8, 0);
    s.to = br::interval(17, 0);
    office.schedules = {s};
    // Has no schedule, so it must apply at any time; the first and last minutes of the week are
    // tried below.
    auto always = named(L"always", 5);
    always.members.user_names = {"bob"};
    auto sel = build({office, always, named(L"default", 0)});

    struct row {
        br::now at;
        const char* expected;
    } rows[] = {
        {{8, 0, weekday::monday}, "office"},   {{7, 59, weekday::monday}, "default"},
        {{17, 0, weekday::monday}, "office"},  {{17, 1, weekday::monday}, "default"},
        {{12, 0, weekday::sunday}, "default"}, {{12, 0, weekday::tuesday}, "default"},
    };
    // Alice has no other policy than office, so falling to "default" means the schedule excluded
    // that minute or day: 17:00 is still inside, 17:01 is not.
    for (const auto& r : rows)
        EXPECT_EQ(pick(*sel, r.at, "alice", "").first, r.expected) << r.at.hour << ":" << r.at.minute;
    for (auto at : {br::now{0, 0, weekday::sunday}, br::now{23, 59, weekday::saturday}})
        EXPECT_EQ(pick(*sel, at, "bob", "").first, "always");

    // every_day ignores the day set.
    s.days.clear();
    // With the day set empty, only this flag can let Sunday through. The hours still apply, and
    // 9:30 lies within 8:00 to 17:00.
    s.every_day = true;
    // The schedules container holds a copy of s, so the edited schedule must be assigned again and
    // a new selector built.
    office.schedules = {s};
    auto daily = build({office, named(L"default", 0)});
    EXPECT_EQ(pick(*daily, {9, 30, weekday::sunday}, "alice", "").first, "office");
}

TEST_F(selector_fixture, user_names_and_letter_case)
{
    // stored goes into the policy and asked into the selection. With ignore_case the reported
    // member is the lower-cased name, so stored "Alice" and asked "ALICE" give "alice"; without
    // it, the spelling is kept.
    struct row {
        bool ignore_case;
        const char* stored;
        const char* asked;
        const char* member; // nullptr: no match
    } rows[] = {
        {true, "Alice", "ALICE", "alice"},
        {true, "alice", "alice", "alice"},
        {false, "Alice", "alice", nullptr},
        {false, "Alice", "Alice", "Alice"},
        // The whole name is looked up; nothing is cut at a realm.
        {true, "alice", "alice@corp.example", nullptr},
        {true, "alice@corp.example", "ALICE@corp.example", "alice@corp.example"},
    };
    for (const auto& r : rows) {
        auto p = named(L"named", 10);
        p.members.ignore_case = r.ignore_case;
        p.members.user_names = {r.stored};
        auto s = build({p, named(L"default", 0)});
        const auto [policy, member] = pick(*s, monday_noon, r.asked, "");
        if (r.member) {
            EXPECT_EQ(policy, "named") << r.asked;
            EXPECT_EQ(member, r.member);
        } else {
            EXPECT_EQ(policy, "default") << r.asked;
        }
    }
}

TEST_F(selector_fixture, addresses_ranges_and_subnets)
{
    auto v4 = named(L"v4", 30);
    v4.members.ip4_addresses = {ip4("192.168.1.7")};
    // Both ends belong to the range: .10 and .20 match, .21 does not.
    v4.members.ip4_ranges = {{ip4("172.16.0.10"), ip4("172.16.0.20")}};
    v4.members.ip4_subnets = {{ip4("10.1.2.3"), 8}}; // written with host bits set
    auto v6 = named(L"v6", 20);
    v6.members.ip6_addresses = {ip6("2001:db8::1")};
    v6.members.ip6_ranges = {{ip6("2001:db8:1::10"), ip6("2001:db8:1::20")}};
    // Only the first 16 bits count: fd00:1::5 shares fd00 and matches, while fd01::5 differs
    // within them.
    v6.members.ip6_subnets = {{ip6("fd00::"), 16}};
    auto s = build({v4, v6, named(L"default", 0)});

    struct row {
        const char* ip;
        const char* expected;
    } rows[] = {
        {"192.168.1.7", "v4"},
        {"192.168.1.8", "default"},
        {"172.16.0.10", "v4"},
        {"172.16.0.20", "v4"},
        {"172.16.0.21", "default"},
        {"10.200.0.1", "v4"},
        {"11.0.0.1", "default"},
        {"2001:db8::1", "v6"},
        {"2001:db8::2", "default"},
        {"2001:db8:1::15", "v6"},
        {"2001:db8:1::21", "default"},
        {"fd00:1::5", "v6"},
        {"fd01::5", "default"},
        // A zone suffix does not parse, and an IPv4-mapped IPv6 text never reaches the IPv4 members.
        {"2001:db8::1%eth0", "default"},
        {"::ffff:192.168.1.7", "default"},
        {"not an address", "default"},
        {"192.168.1.7 ", "default"},
    };
    for (const auto& r : rows) {
        const auto [policy, member] = pick(*s, monday_noon, "", r.ip);
        EXPECT_EQ(policy, r.expected) << r.ip;
        // An address match reports an empty member, whereas the default policy reports "default",
        // so the check is limited to real matches.
        if (policy != "default") {
            EXPECT_EQ(member, "") << r.ip;
        }
    }

    auto everyone = named(L"everyone", 10);
    // Prefix length 0 leaves no bits to compare, so each IPv4 address matches whatever address is
    // written here. IPv6 clients stay outside, as ::1 shows.
    everyone.members.ip4_subnets = {{ip4("1.2.3.4"), 0}};
    auto all = build({everyone, named(L"default", 0)});
    EXPECT_EQ(pick(*all, monday_noon, "", "203.0.113.9").first, "everyone");
    EXPECT_EQ(pick(*all, monday_noon, "", "::1").first, "default");
}

// Makes a policy whose only member is one directory group, so a match can come from the directory
// alone. For "staff" the second field becomes "cn=staff,dc=example".
br::policy group_policy(const std::wstring& name, std::uint64_t priority, const std::string& group)
{
    auto p = named(name, priority);
    p.members.ldap_groups = {br::ldap_group{group, "cn=" + group + ",dc=example", false}};
    return p;
}

TEST_F(selector_fixture, directory_groups)
{
    std::vector<std::pair<std::string, std::string>> asked;
    std::mutex asked_mutex;
    auto domain = std::make_shared<test::scripted_domain>(
        [&](const std::set<protocol::ldap::group>& groups, const protocol::ldap::user_info& user) {
            {
                std::lock_guard<std::mutex> g(asked_mutex);
                asked.emplace_back(user.user_name, user.user_name_stripped);
            }
            protocol::ldap::result r;
            // Each policy here has exactly one group, so the first element identifies the policy
            // that is asking; an empty set would make this dereference invalid.
            const auto& group = groups.begin()->name;
            if (group == "slow") {
                r.code = 2;
                r.detail = "search took too long";
            } else if (group == "broken") {
                r.code = 3;
                r.detail = "cannot bind";
            } else if (group == "staff" && user.user_name_stripped == "alice") {
                r.code = 1;
                r.group_name = "staff";
            }
            return r;
        });
    services.ldap_domain = domain;
    auto s = build({group_policy(L"slow", 40, "slow"), group_policy(L"broken", 30, "broken"),
                    group_policy(L"staff", 20, "staff"), named(L"default", 0)});
    // One resolver for each policy with groups, requested during the build; default has none and
    // adds nothing.
    EXPECT_EQ(domain->resolvers, 3);

    // The walk goes by priority: slow (40) times out, broken (30) reports an error, staff (20)
    // matches. Neither failure ends the selection; each is logged and the next policy is tried.
    EXPECT_EQ(pick(*s, monday_noon, "alice@corp.example", ""),
              std::make_pair(std::string("staff"), std::string("staff")));
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "timeout: search took too long");
    EXPECT_EQ(lines[1], "error: cannot bind");
    // The two spaces surround the empty address.
    EXPECT_EQ(lines[2], "matched alice@corp.example  staff [staff] 1 12");
    ASSERT_EQ(asked.size(), 3u);
    // The directory receives both forms of the name: as given, and with the realm removed.
    EXPECT_EQ(asked[2], std::make_pair(std::string("alice@corp.example"), std::string("alice")));

    // Names with several '@' are cut at the last; an empty name still asks the directory.
    asked.clear();
    EXPECT_EQ(pick(*s, monday_noon, "a@b@c", "").first, "default");
    EXPECT_EQ(asked.back(), std::make_pair(std::string("a@b@c"), std::string("a@b")));
    asked.clear();
    pick(*s, monday_noon, "", "10.0.0.1");
    // All three group policies were asked, although there was no user name to look up.
    EXPECT_EQ(asked.size(), 3u);
}

TEST_F(selector_fixture, policies_without_groups_never_ask_the_directory)
{
    auto domain = std::make_shared<test::scripted_domain>(
        [](const std::set<protocol::ldap::group>&, const protocol::ldap::user_info&) {
            return protocol::ldap::result{};
        });
    services.ldap_domain = domain;
    auto p = named(L"named", 10);
    p.members.user_names = {"alice"};
    // The selector is discarded at once; building it is enough to show whether a resolver was
    // requested.
    build({p, named(L"default", 0)});
    EXPECT_EQ(domain->resolvers, 0);

    // Groups without any domain cannot be honoured: the build fails rather than
    // silently never matching.
    services.ldap_domain.reset();
    EXPECT_THROW(build({group_policy(L"staff", 10, "staff"), named(L"default", 0)}), std::runtime_error);
}

// An exception from the resolver must not escape select(): staff (10) throws, then alice still
// reaches named (5) and bob falls to default.
TEST_F(selector_fixture, a_failing_member_test_is_no_match)
{
    services.ldap_domain = std::make_shared<test::scripted_domain>(
        [](const std::set<protocol::ldap::group>&,
           const protocol::ldap::user_info&) -> protocol::ldap::result {
            throw std::runtime_error("resolver blew up");
        });
    auto named_too = named(L"named", 5);
    named_too.members.user_names = {"alice"};
    auto s = build({group_policy(L"staff", 10, "staff"), named_too, named(L"default", 0)});
    EXPECT_EQ(pick(*s, monday_noon, "alice", "").first, "named");
    EXPECT_EQ(pick(*s, monday_noon, "bob", "").first, "default");
}

// A directory lookup that hangs must not hold up the selection of other users.
TEST_F(selector_fixture, a_slow_directory_lookup_does_not_block_other_selections)
{
    // Two signals fix the order: entered tells the test that the lookup has begun, and release
    // lets that lookup finish.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    services.ldap_domain = std::make_shared<test::scripted_domain>(
        [&](const std::set<protocol::ldap::group>&, const protocol::ldap::user_info& user) {
            protocol::ldap::result r;
            if (user.user_name == "slow") {
                // A promise can be set only once, so this relies on "slow" being looked up a
                // single time, which holds while just one policy has groups.
                entered.set_value();
                released.wait();
                r.code = 1;
                r.group_name = "staff";
            }
            return r;
        });
    auto fast = named(L"fast", 50);
    fast.members.user_names = {"quick"};
    auto s = build({fast, group_policy(L"staff", 10, "staff"), named(L"default", 0)});

    // The async policy is required: a deferred task would not start until get(), and the wait on
    // entered below would never end.
    auto slow = std::async(std::launch::async, [&] { return pick(*s, monday_noon, "slow", "").first; });
    entered.get_future().wait();
    // Both of these finish while the lookup above is still waiting.
    EXPECT_EQ(pick(*s, monday_noon, "quick", "").first, "fast");
    // "quick" matches before any group is tested, but "nobody" gets as far as staff, so this pick
    // makes its own directory lookup while the other one hangs.
    EXPECT_EQ(pick(*s, monday_noon, "nobody", "").first, "default");
    // Must come before slow.get(), which otherwise waits forever. The checks above use EXPECT, so
    // a mismatch there still reaches this line.
    release.set_value();
    EXPECT_EQ(slow.get(), "staff");
}

// A directory whose look-ups of named users wait until the test answers them.
class deferring_domain final : public protocol::ldap::idomain {
public:
    struct waiting {
        std::string user_name;
        protocol::ldap::result_handler later;
    };
    const protocol::ldap::options& get_options() const override { return opts; }
    std::shared_ptr<protocol::ldap::iresolver> get_resolver(const std::set<protocol::ldap::group>&) override
    {
        return std::make_shared<resolver>(*this);
    }
    // Unanswered look-ups in the order they were made; the test completes one by calling its
    // handler. There is no lock, so selections and answers must stay on one thread.
    std::vector<waiting> queue;

private:
    class resolver final : public protocol::ldap::iresolver {
    public:
        explicit resolver(deferring_domain& d) : domain(d) {}
        protocol::ldap::result is_member(const protocol::ldap::user_info&) override { return {}; }
        // A returned result is the final answer and the handler is dropped unused. An empty
        // optional means the answer will come through the handler, which is kept in the queue.
        std::optional<protocol::ldap::result>
        is_member_without_waiting(const protocol::ldap::user_info& user,
                                  protocol::ldap::result_handler later) override
        {
            if (user.user_name.empty())
                return protocol::ldap::result{};
            domain.queue.push_back({user.user_name, std::move(later)});
            return std::nullopt;
        }
        // A plain reference, so the domain must outlive its resolvers; the test and its services
        // both hold the domain.
        deferring_domain& domain;
    };
    protocol::ldap::options opts;
};

TEST_F(selector_fixture, a_selection_waiting_for_the_directory_goes_on_from_the_policy_that_asked)
{
    auto domain = std::make_shared<deferring_domain>();
    services.ldap_domain = domain;
    auto bob = named(L"bob", 20);
    bob.members.user_names = {"bob"};
    auto s = std::make_shared<br::processors_impl>(
        std::list<br::policy>{group_policy(L"staff", 30, "staff"), bob, named(L"default", 0)}, services,
        logger, by_name());
    std::vector<std::pair<std::string, std::string>> later;
    // Records selections that complete later. One that finishes at once is returned to the caller
    // and does not come through here.
    const auto note = [&later](br::selection chosen) {
        const auto name = chosen.processor->get_name();
        later.emplace_back(std::string(name.begin(), name.end()), chosen.member);
    };
    // No user name: nothing to look up, selected at once.
    auto at_once = s->select_without_waiting("", "10.0.0.1", note);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(at_once->member, "default");
    EXPECT_TRUE(domain->queue.empty());

    EXPECT_FALSE(s->select_without_waiting("alice", "", note));
    // Bob waits too, although his own policy needs no directory: staff has the higher priority and
    // must be settled first.
    EXPECT_FALSE(s->select_without_waiting("bob", "", note));
    ASSERT_EQ(domain->queue.size(), 2u);
    EXPECT_TRUE(later.empty());
    protocol::ldap::result member;
    member.code = 1;
    member.group_name = "staff";
    // The handler resumes alice's selection within this call, so her entry is recorded before
    // bob's.
    domain->queue[0].later(member);
    // A time-out matches nothing: the walk goes on to the next policy.
    domain->queue[1].later(protocol::ldap::result{2, "no answer in time", {}, {}, {}, false});
    // Bob's entry shows that the walk resumed after staff. Had it started over, staff would have
    // queued another lookup and bob would be missing here.
    EXPECT_EQ(later, (std::vector<std::pair<std::string, std::string>>{{"staff", "staff"}, {"bob", "bob"}}));
    const auto lines = logger->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "timeout: no answer in time"), lines.end());
}

// Reads the real clock, so only the ranges can be checked, not exact values.
TEST(now, reads_a_valid_local_time)
{
    const auto at = br::now::current();
    EXPECT_GE(at.hour, 0);
    EXPECT_LE(at.hour, 23);
    EXPECT_GE(at.minute, 0);
    EXPECT_LE(at.minute, 59);
}

} // namespace
