/*
 * Tests membership look-ups against an in-memory directory that records each connection and
 * filter, so a test can prove what was asked as well as what was answered. A manual clock replaces
 * real time where expiry matters, and a manual runner holds queued look-ups until the test
 * releases them. Resolvers reach these helpers through captured pointers, so a helper must stay in
 * place for as long as its resolver is used. The last test goes through the real library instead,
 * with an empty host name that makes the look-up fail without traffic.
 */
#include "ldap/library.h"
#include "ldap/resolver.h"
#include "ldap/server.h"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace protocol::ldap;

// A directory in memory: which users (by sAMAccountName) are in which group
// dn, and how each host fails, if it does.
struct fake_directory {
    // A refused bind throws while connecting; the other two failures let the connection open and
    // throw on the search.
    enum class failure { none, refuse_bind, timeout_search, fail_search };

    std::map<std::string, std::set<std::string>> members; // group dn -> user names
    std::map<std::string, failure> failures;              // host -> failure
    std::map<std::string, int> connections;               // host -> connections opened
    std::vector<std::string> filters;                     // every filter searched, in order

    class connection final : public iconnection {
    public:
        connection(fake_directory& d, std::string h) : dir(d), host(std::move(h)) {}
        std::list<entry> search(const std::string& filter, const std::list<std::string>& attributes) override
        {
            EXPECT_EQ(attributes, std::list<std::string>{"sAMAccountName"});
            // Recorded before a failure is thrown, so failed searches are listed too.
            dir.filters.push_back(filter);
            // A host without an entry gets one here with the enum's zero value, `none`, so tests
            // list only the hosts that fail.
            if (dir.failures[host] == failure::timeout_search)
                throw ldap_search_timeout("timeout on " + host);
            if (dir.failures[host] == failure::fail_search)
                throw std::runtime_error("search failed on " + host);
            // Membership is decided from the filter text. The closing bracket keeps `alice` from
            // matching `alice2`, and `=` before the dn fits both the plain and the nested form.
            // Names are compared unescaped, so a member whose name needs escaping would not be
            // found.
            for (const auto& [dn, users] : dir.members)
                for (const auto& user : users)
                    if (filter.find("(sAMAccountName=" + user + ")") != std::string::npos &&
                        filter.find("=" + dn + "))") != std::string::npos)
                        return {entry{"CN=" + user, {}}};
            return {};
        }

    private:
        fake_directory& dir;
        std::string host;
    };

    connector connect()
    {
        return [this](const server_info& s, const bind_info&,
                      const connection_info&) -> std::shared_ptr<iconnection> {
            // Counted before the bind can be refused, so the numbers are attempts and not
            // successes.
            ++connections[s.host];
            if (failures[s.host] == failure::refuse_bind)
                throw std::runtime_error("cannot bind to " + s.host);
            return std::make_shared<connection>(*this, s.host);
        };
    }
};

struct manual_clock {
    std::int64_t t = 1'000'000;
    clock_seconds get()
    {
        // Reads `t` at each call, so a test can move time after the resolver has been built.
        return [this] { return t; };
    }
};

// The default cache time equals the cap, so tests that leave it alone get the longest lifetime.
options two_servers(std::uint64_t cache_time = 28800, std::string dc2 = "dc2")
{
    options o;
    o.dc1.host = "dc1";
    o.dc2.host = std::move(dc2);
    o.cache_time = cache_time;
    return o;
}

user_info user(const std::string& name)
{
    const auto at = name.rfind('@');
    return {name, at == std::string::npos ? name : name.substr(0, at)};
}

const group staff{"Staff", "CN=Staff,DC=corp", false};

TEST(membership_filter, composes_and_escapes_every_value)
{
    // The third user name tries to close its own clause and open another; escaped, it stays a
    // plain value. In the last row the explicit length 5 keeps the NUL inside the string, where a
    // plain literal would end at `nul`.
    struct row {
        group g;
        user_info u;
        const char* filter;
    } rows[] = {
        {staff,
         {"alice@corp.example", "alice"},
         "(&(|(userPrincipalName=alice@corp.example)(sAMAccountName=alice))(memberOf=CN=Staff,DC=corp))"},
        {{"Nested", "CN=Outer,DC=corp", true},
         {"bob", "bob"},
         "(&(|(userPrincipalName=bob)(sAMAccountName=bob))(memberOf:1.2.840.113556.1.4.1941:=CN=Outer,DC="
         "corp))"},
        {staff,
         {"*)(sAMAccountName=*", "*)(sAMAccountName=*"},
         "(&(|(userPrincipalName=\\2a\\29\\28sAMAccountName=\\2a)(sAMAccountName=\\2a\\29\\28sAMAccountName="
         "\\2a))"
         "(memberOf=CN=Staff,DC=corp))"},
        {{"Odd", "CN=a\\,b (x*),DC=corp", false},
         {std::string("nul\0z", 5), "x"},
         "(&(|(userPrincipalName=nul\\00z)(sAMAccountName=x))(memberOf=CN=a\\5c,b \\28x\\2a\\29,DC=corp))"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(membership_filter(r.g, r.u), r.filter);
}

TEST(resolver, user_names_without_a_searchable_part_ask_nothing)
{
    fake_directory dir;
    resolver res(two_servers(), {staff}, dir.connect());
    // The second name is not empty as a whole, only its part before the `@` is. Either case
    // returns before the cache is touched, hence the size of 0 below.
    for (const char* name : {"", "@corp.example"}) {
        const result r = res.is_member(user(name));
        EXPECT_EQ(r.code, 0) << name;
        EXPECT_FALSE(r.from_cache);
    }
    EXPECT_TRUE(dir.connections.empty());
    EXPECT_EQ(res.cache_size(), 0u);
}

TEST(resolver, first_group_by_name_wins_and_the_rest_are_not_searched)
{
    fake_directory dir;
    dir.members["CN=A"] = {"alice"};
    dir.members["CN=B"] = {"alice"};
    // Given as Beta, then Alpha. Alice is in both, so only the order of the set decides which one
    // is reported.
    resolver res(two_servers(), {{"Beta", "CN=B", false}, {"Alpha", "CN=A", false}}, dir.connect());
    const result r = res.is_member(user("alice@corp.example"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.group_name, "Alpha");
    EXPECT_EQ(r.detail, "CN=A");
    EXPECT_EQ(r.filter, dir.filters.at(0));
    // One filter in the log proves that the search stopped at the first match.
    EXPECT_EQ(dir.filters.size(), 1u);
    EXPECT_TRUE(r.tried_filters.empty());
}

TEST(resolver, a_non_member_carries_every_filter_tried_over_one_connection)
{
    fake_directory dir;
    resolver res(two_servers(), {{"Alpha", "CN=A", false}, {"Beta", "CN=B", true}}, dir.connect());
    const result r = res.is_member(user("carol"));
    EXPECT_EQ(r.code, 0);
    // The log is turned into a set because the result keeps its tried filters as one. The two
    // groups differ in dn and in nesting, so two distinct filters remain.
    EXPECT_EQ(r.tried_filters, (std::set<std::string>(dir.filters.begin(), dir.filters.end())));
    EXPECT_EQ(r.tried_filters.size(), 2u);
    EXPECT_EQ(dir.connections, (std::map<std::string, int>{{"dc1", 1}}));
}

TEST(resolver, an_empty_group_set_opens_no_connection)
{
    fake_directory dir;
    resolver res(two_servers(), {}, dir.connect());
    // Code 0 here means that there was no group to be in; the server object is never asked to
    // connect.
    EXPECT_EQ(res.is_member(user("alice")).code, 0);
    EXPECT_TRUE(dir.connections.empty());
}

TEST(resolver, failover_to_the_second_controller)
{
    using f = fake_directory::failure;
    // `connections` lists the hosts that must have been contacted. A host that was left alone has
    // no entry in the map, so comparing whole maps also proves that no extra server was asked.
    struct row {
        const char* name;
        f dc1, dc2;
        std::string dc2_host;
        int code;
        std::string detail;
        std::map<std::string, int> connections;
    } rows[] = {
        {"primary answers", f::none, f::none, "dc2", 1, "CN=Staff,DC=corp", {{"dc1", 1}}},
        {"bind refused", f::refuse_bind, f::none, "dc2", 1, "CN=Staff,DC=corp", {{"dc1", 1}, {"dc2", 1}}},
        {"primary times out",
         f::timeout_search,
         f::none,
         "dc2",
         1,
         "CN=Staff,DC=corp",
         {{"dc1", 1}, {"dc2", 1}}},
        {"both fail: the second's answer",
         f::timeout_search,
         f::fail_search,
         "dc2",
         3,
         "search failed on dc2",
         {{"dc1", 1}, {"dc2", 1}}},
        {"both fail the other way",
         f::refuse_bind,
         f::timeout_search,
         "dc2",
         2,
         "timeout on dc2",
         {{"dc1", 1}, {"dc2", 1}}},
        {"second on the same host is no second",
         f::refuse_bind,
         f::none,
         "dc1",
         3,
         "cannot bind to dc1",
         {{"dc1", 1}}},
        {"no second host", f::timeout_search, f::none, "", 2, "timeout on dc1", {{"dc1", 1}}},
    };
    for (const auto& r : rows) {
        fake_directory dir;
        dir.members["CN=Staff,DC=corp"] = {"alice"};
        dir.failures["dc1"] = r.dc1;
        dir.failures["dc2"] = r.dc2;
        resolver res(two_servers(28800, r.dc2_host), {staff}, dir.connect());
        const result got = res.is_member(user("alice"));
        EXPECT_EQ(got.code, r.code) << r.name;
        EXPECT_EQ(got.detail, r.detail) << r.name;
        EXPECT_EQ(dir.connections, r.connections) << r.name;
        // A failure may carry a code and a detail but no group or filter, not even from the
        // controller that was tried first.
        if (got.code != 1) {
            EXPECT_TRUE(got.group_name.empty() && got.filter.empty() && got.tried_filters.empty()) << r.name;
        }
    }
}

TEST(resolver, a_negative_answer_from_the_primary_is_final)
{
    fake_directory dir;
    dir.members["CN=Staff,DC=corp"] = {"alice"};
    resolver res(two_servers(), {staff}, dir.connect());
    // Bob is not in the group, and that is an answer, so dc2 must not be asked for a second
    // opinion.
    EXPECT_EQ(res.is_member(user("bob")).code, 0);
    EXPECT_EQ(dir.connections, (std::map<std::string, int>{{"dc1", 1}}));
}

TEST(resolver, cache_lifetime_counts_from_the_store_and_is_capped)
{
    // The last row shows the cap: 50000 seconds configured still gives a lifetime of 28800.
    struct row {
        std::uint64_t configured;
        std::int64_t lifetime;
    } rows[] = {{100, 100}, {28800, 28800}, {50000, 28800}};
    for (const auto& r : rows) {
        fake_directory dir;
        dir.members["CN=Staff,DC=corp"] = {"alice"};
        manual_clock clock;
        resolver res(two_servers(r.configured), {staff}, dir.connect(), clock.get());
        EXPECT_FALSE(res.is_member(user("alice")).from_cache);
        const std::int64_t stored = clock.t;
        // The last second at which the entry is still fresh.
        clock.t = stored + r.lifetime;
        const result hit = res.is_member(user("alice"));
        EXPECT_TRUE(hit.from_cache) << r.configured;
        EXPECT_EQ(hit.code, 1);
        EXPECT_EQ(hit.group_name, "Staff");
        EXPECT_EQ(dir.connections["dc1"], 1) << r.configured;
        // One second later it is stale. The hit just before did not extend its life, which is what
        // counting from the store means.
        clock.t = stored + r.lifetime + 1;
        EXPECT_FALSE(res.is_member(user("alice")).from_cache) << r.configured;
        EXPECT_EQ(dir.connections["dc1"], 2) << r.configured;
    }
}

TEST(resolver, cache_time_zero_asks_the_directory_every_time)
{
    fake_directory dir;
    resolver res(two_servers(0), {staff}, dir.connect());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(res.is_member(user("alice")).from_cache);
    // Three calls, three connections: nothing is kept between them.
    EXPECT_EQ(dir.connections["dc1"], 3);
    EXPECT_EQ(res.cache_size(), 0u);
}

TEST(resolver, cache_keys_are_the_exact_user_name)
{
    fake_directory dir;
    resolver res(two_servers(), {staff}, dir.connect());
    res.is_member(user("Alice"));
    EXPECT_FALSE(res.is_member(user("alice")).from_cache);
    EXPECT_TRUE(res.is_member(user("Alice")).from_cache);
    // One look-up for each spelling; the third call is the only hit. Upper and lower case are not
    // folded, so a change there would show up here.
    EXPECT_EQ(dir.connections["dc1"], 2);
}

TEST(resolver, failures_are_cached_for_a_minute_at_most)
{
    using f = fake_directory::failure;
    for (f failure : {f::timeout_search, f::refuse_bind}) {
        fake_directory dir;
        dir.failures["dc1"] = failure;
        manual_clock clock;
        // Without a second controller the failure itself becomes the answer and is what gets
        // cached.
        resolver res(two_servers(28800, ""), {staff}, dir.connect(), clock.get());
        const int code = res.is_member(user("alice")).code;
        EXPECT_EQ(code, failure == f::timeout_search ? 2 : 3);
        // Exactly at the limit the failure still comes from the cache, with its code and detail
        // kept.
        clock.t += resolver::failure_cache_time;
        const result hit = res.is_member(user("alice"));
        EXPECT_TRUE(hit.from_cache);
        EXPECT_EQ(hit.code, code);
        EXPECT_FALSE(hit.detail.empty());
        EXPECT_EQ(dir.connections["dc1"], 1);
        clock.t += 1;
        EXPECT_FALSE(res.is_member(user("alice")).from_cache);
        // The 30-second pause after a time-out is over by now, so the new look-up reaches dc1 for
        // both kinds of failure.
        EXPECT_EQ(dir.connections["dc1"], 2);
    }
    // A shorter lifetime than a minute stays the lifetime of failures too.
    fake_directory dir;
    dir.failures["dc1"] = f::refuse_bind;
    manual_clock clock;
    // The lifetime of a failure is the smaller of 10 seconds and a minute, so at 11 seconds the
    // entry is stale.
    resolver res(two_servers(10, ""), {staff}, dir.connect(), clock.get());
    res.is_member(user("alice"));
    clock.t += 11;
    EXPECT_FALSE(res.is_member(user("alice")).from_cache);
}

TEST(resolver, expired_entries_of_users_who_do_not_return_are_swept)
{
    fake_directory dir;
    manual_clock clock;
    resolver res(two_servers(100), {staff}, dir.connect(), clock.get());
    for (int i = 0; i < 50; ++i)
        res.is_member(user("user" + std::to_string(i)));
    // All were stored at the same clock time, so none has expired yet.
    EXPECT_EQ(res.cache_size(), 50u);
    clock.t += 101;
    // More than a minute has passed since the last sweep, so storing this result triggers another.
    // The 50 old entries are 101 seconds old with a lifetime of 100 and go; the new one stays.
    res.is_member(user("latecomer"));
    EXPECT_EQ(res.cache_size(), 1u);
}

TEST(resolver, concurrent_callers_get_the_single_threaded_answers)
{
    fake_directory reference_dir;
    reference_dir.members["CN=Staff,DC=corp"] = {"u1", "u3", "u5"};
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i)
        names.push_back("u" + std::to_string(i));
    // Worked out first on a single thread, and only read once the threads run.
    std::map<std::string, int> expected;
    {
        resolver res(two_servers(), {staff}, reference_dir.connect());
        for (const auto& n : names)
            expected[n] = res.is_member(user(n)).code;
    }
    // Each thread gets its own directory: only the resolver is shared.
    std::mutex connect_mutex;
    // The threads all reach this one fake, which has no locking of its own, so connect_mutex has
    // to guard its maps and its filter log.
    fake_directory shared_dir;
    shared_dir.members = reference_dir.members;
    auto base = shared_dir.connect();
    connector serialised = [&](const server_info& s, const bind_info& b, const connection_info& c) {
        std::lock_guard lock(connect_mutex);
        return base(s, b, c);
    };
    // Searches write to the fake as well, so they take the same mutex as connecting does; two
    // separate mutexes would let a search and a connect change its maps together.
    struct locked_connection final : iconnection {
        std::shared_ptr<iconnection> inner;
        std::mutex& m;
        locked_connection(std::shared_ptr<iconnection> i, std::mutex& mm) : inner(std::move(i)), m(mm) {}
        std::list<entry> search(const std::string& f, const std::list<std::string>& a) override
        {
            std::lock_guard lock(m);
            return inner->search(f, a);
        }
    };
    connector wrapped = [&](const server_info& s, const bind_info& b, const connection_info& c) {
        // The connect lock is released before the wrapper is built, so the mutex, which is not
        // recursive, is never taken twice by one thread.
        return std::make_shared<locked_connection>(serialised(s, b, c), connect_mutex);
    };
    resolver res(two_servers(), {staff}, wrapped);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            // 16 threads make 200 calls each, 3200 in all over 8 names. Starting at a different
            // offset mixes first look-ups, joined look-ups and cache hits.
            for (int i = 0; i < 200; ++i) {
                const auto& n = names[(i + t) % names.size()];
                // `at` never inserts, unlike `[]`, so the threads can read the map together.
                if (res.is_member(user(n)).code != expected.at(n))
                    ++mismatches;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Look-ups queued by the resolver and run when the test says so.
struct manual_runner {
    std::deque<std::function<void()>> tasks;
    lookup_runner get()
    {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    void run_all()
    {
        while (!tasks.empty()) {
            // Taken off the queue before it runs, so a task may queue another one, which the loop
            // then picks up as well.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

TEST(resolver, concurrent_look_ups_of_one_name_share_one_and_others_do_not_wait)
{
    fake_directory dir;
    dir.members["CN=Staff,DC=corp"] = {"alice"};
    manual_runner runner;
    // Owned by a shared_ptr because the call that does not wait takes a reference to its own
    // resolver. The null marks make the resolver create its own.
    auto res = std::make_shared<resolver>(two_servers(), std::set<group>{staff}, dir.connect(),
                                          system_clock_seconds, nullptr, runner.get());
    std::vector<std::pair<std::string, int>> answers;
    const auto note = [&](std::string who) {
        return [&answers, who](const result& r) { answers.emplace_back(who, r.code); };
    };
    EXPECT_FALSE(res->is_member_without_waiting(user("alice"), note("alice 1")));
    EXPECT_FALSE(res->is_member_without_waiting(user("alice"), note("alice 2")));
    EXPECT_FALSE(res->is_member_without_waiting(user("bob"), note("bob")));
    // A name with nothing to ask answers at once, whatever else is under way.
    EXPECT_EQ(res->is_member_without_waiting(user(""), note("nobody")).value().code, 0);
    // A caller that waits joins the look-up under way instead of starting one.
    std::thread waiting([&] { EXPECT_EQ(res->is_member(user("alice")).code, 1); });
    // One task for alice and one for bob. The waiting thread adds none whatever its timing: while
    // alice's look-up is under way it joins it, and afterwards it finds the answer in the cache.
    EXPECT_EQ(runner.tasks.size(), 2u);
    EXPECT_TRUE(answers.empty());
    runner.run_all();
    waiting.join();
    // Look-ups run in the order they were queued, and the handlers of one look-up in the order
    // they were registered, so alice's two answers come before bob's.
    EXPECT_EQ(answers,
              (std::vector<std::pair<std::string, int>>{{"alice 1", 1}, {"alice 2", 1}, {"bob", 0}}));
    EXPECT_EQ(dir.connections["dc1"], 2);
    // Answered from the cache now, without a look-up.
    auto again = res->is_member_without_waiting(user("alice"), note("alice 3"));
    // On a hit the answer is returned and the handler passed in is not called.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->from_cache);
    EXPECT_TRUE(runner.tasks.empty());
}

TEST(resolver, a_server_that_timed_out_is_skipped_for_a_while)
{
    struct row {
        const char* what;
        std::string dc2;
        int code_first, code_later;
    };
    const row rows[] = {
        {"fails over to the second controller", "dc2", 1, 1},
        {"fails fast without one", "", 2, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake_directory dir;
        dir.members["CN=Staff,DC=corp"] = {"alice", "bob", "carol"};
        dir.failures["dc1"] = fake_directory::failure::timeout_search;
        manual_clock clock;
        // Passed to both resolvers below, the way a domain shares one set of marks among its
        // resolvers.
        auto marks = std::make_shared<server_marks>();
        resolver res(two_servers(28800, r.dc2), {staff}, dir.connect(), clock.get(), marks);
        // This look-up pays for the time-out and marks dc1; dc2, where there is one, then gives
        // the answer.
        EXPECT_EQ(res.is_member(user("alice")).code, r.code_first);
        EXPECT_EQ(dir.connections["dc1"], 1);
        // Another user, and another policy's resolver of the same domain: dc1 is not asked.
        const result later = res.is_member(user("bob"));
        // Bob is not in the cache, so this result comes from skipping dc1 and not from a stored
        // answer.
        EXPECT_EQ(later.code, r.code_later);
        if (r.dc2.empty()) {
            EXPECT_EQ(later.detail,
                      "ldap::resolver::is_member - dc1:389 is not asked for 30 seconds after a time-out");
        }
        resolver other(two_servers(28800, r.dc2), {staff}, dir.connect(), clock.get(), marks);
        EXPECT_EQ(other.is_member(user("carol")).code, r.code_later);
        // Still the one connection alice caused, after two more users and a second resolver.
        EXPECT_EQ(dir.connections["dc1"], 1);
        // After the pause dc1 is asked again.
        clock.t += server_marks::down_time;
        // A name not used before, so the cache cannot answer for dc1. The clock stands exactly at
        // the end of the pause, the first second at which the server may be asked again.
        res.is_member(user("dave"));
        EXPECT_EQ(dir.connections["dc1"], 2);
    }
}

TEST(domain, hands_each_policy_its_own_resolver_and_cache)
{
    auto lib = library_factory::init_openldap({0, ""});
    options o;
    o.dc1.host = ""; // no controller: every lookup fails without traffic
    auto d = lib->get_domain(o);
    // The same groups both times, so a resolver reused for equal groups would show up in the
    // comparison below.
    auto a = d->get_resolver({staff});
    auto b = d->get_resolver({staff});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    const result r = a->is_member(user("alice"));
    // Code 3 and not 2: a missing host is no time-out, so it leaves no mark that would change what
    // the other resolver sees.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.detail, "ldap::connection::constructor - no host configured for the domain controller");
    EXPECT_TRUE(a->is_member(user("alice")).from_cache);
    // The failure cached by `a` is unknown to `b`, which has to find it out for itself.
    EXPECT_FALSE(b->is_member(user("alice")).from_cache);
}

} // namespace
