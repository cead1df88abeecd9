/*
 * Exercises the graylist, which remembers for a limited time that a user may visit a site. A test
 * earns a grant by calling find with a token, then calls find again without one to see whether the
 * grant is there. The same call both stores and answers, so the order of calls inside a test
 * matters. Nearly all tests use a fixture of their own, whose clock is a plain number they can
 * set.
 */
#include "history/graylist.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using history::gray_entry;

// A graylist whose clock the test moves by hand.
struct fixture {
    // Seconds, declared before the list so that it already has its value when the constructor
    // hands out the clock.
    std::int64_t now = 1'700'000'000;
    std::shared_ptr<history::graylist> list;

    // The clock captures this, so a fixture has to stay where it was built: a copy's list would go
    // on reading the time of the first one.
    explicit fixture(history::graylist_tokens tokens = {})
        : list(std::make_shared<history::graylist>(tokens, [this] { return now; }))
    {
    }
};

// Without a token this is a plain question that can only find an earlier grant; with one it asks
// for a new grant.
gray_entry ask(std::string domain, std::string token = {})
{
    gray_entry e;
    e.domain = std::move(domain);
    e.token = std::move(token);
    // Minutes: a grant made at time t runs until t + 3540 seconds.
    e.duration = 59;
    return e;
}

TEST(graylist, tokens_grant_when_not_required_or_known)
{
    struct row {
        history::graylist_tokens tokens;
        bool required;
        std::string token;
        bool granted;
    };
    // When no token is required, a non-empty one is enough, even if it matches none of the
    // configured ones. When one is required, it must equal a configured value byte for byte, so a
    // different letter case fails.
    const row rows[] = {
        {{}, false, "anything", true},
        {{}, false, "", false},
        {{}, true, "anything", false}, // no configured token: nothing is granted
        {{{"s3cret", "office"}}, true, "s3cret", true},
        {{{"s3cret", "office"}}, true, "S3CRET", false},
        {{{"s3cret", "office"}}, true, "office", false}, // names are not tokens
        {{{"s3cret", "office"}}, false, "other", true},
    };
    for (const auto& r : rows) {
        fixture f(r.tokens);
        auto e = ask("c.d", r.token);
        e.token_required = r.required;
        EXPECT_EQ(f.list->find("alice", e), r.granted) << "token '" << r.token << "'";
        // A later question without a token tells whether the grant was kept.
        EXPECT_EQ(f.list->find("alice", ask("c.d")), r.granted);
    }
}

TEST(graylist, grant_lasts_the_duration_in_minutes)
{
    fixture f;
    const auto t = f.now;
    ASSERT_TRUE(f.list->find("alice", ask("c.d", "tok")));
    // The end is exclusive: the grant still holds after 3539 seconds and is gone at exactly 3540.
    f.now = t + 59 * 60 - 1;
    EXPECT_TRUE(f.list->find("alice", ask("c.d")));
    f.now = t + 59 * 60;
    EXPECT_FALSE(f.list->find("alice", ask("c.d")));
    f.now = t; // the expired entry was removed when it was met
    EXPECT_FALSE(f.list->find("alice", ask("c.d")));
}

TEST(graylist, grants_are_per_user)
{
    fixture f;
    ASSERT_TRUE(f.list->find(history::graylist_key("a", "11.2.3.4"), ask("c.d", "tok")));
    EXPECT_TRUE(f.list->find(history::graylist_key("a", "11.2.3.4"), ask("c.d")));
    EXPECT_FALSE(f.list->find(history::graylist_key("a1", "1.2.3.4"), ask("c.d")));
    EXPECT_FALSE(f.list->find(history::graylist_key("", "11.2.3.4"), ask("c.d")));
    EXPECT_NE(history::graylist_key("a", "11.2.3.4"), history::graylist_key("a1", "1.2.3.4"));
}

TEST(graylist, clients_without_name_or_address_share_no_grant)
{
    fixture f;
    const std::string anonymous = history::graylist_key("", "");
    EXPECT_FALSE(f.list->find(anonymous, ask("c.d", "tok"))) << "a token grants nothing";
    EXPECT_FALSE(f.list->find(anonymous, ask("c.d"))) << "and nothing was stored";
    // Not even a user entry without grants may remain, unlike the empty-domain case further down,
    // which leaves one.
    EXPECT_EQ(f.list->user_count(), 0u);
    // Either half alone still keys a grant.
    EXPECT_TRUE(f.list->find(history::graylist_key("", "10.0.0.1"), ask("c.d", "tok")));
    EXPECT_TRUE(f.list->find(history::graylist_key("ann", ""), ask("c.d", "tok")));
}

TEST(graylist, site_matching)
{
    struct row {
        const char* granted_for;
        const char* asked_for;
        bool strip_www;
        bool children;
        bool answer;
    };
    // With children set, a question for a.b.c.d also tries b.c.d and c.d. For a.shop.co.uk the
    // walk ends at shop.co.uk, so a grant stored for co.uk is never reached. The wwwx row shows
    // that only a whole www label is removed, not the three letters.
    const row rows[] = {
        {"c.d", "c.d", false, false, true},
        {"c.d", "C.d", false, false, false}, // sites compare as exact bytes
        {"c.d", "b.c.d", false, false, false},
        {"c.d", "b.c.d", false, true, true}, // a parent's grant covers its children
        {"c.d", "a.b.c.d", false, true, true},
        {"b.c.d", "c.d", false, true, false}, // never the other way round
        {"c.d", "d", false, true, false},
        {"WwW.c.d", "c.d", true, false, true}, // stored without the www label
        {"WwW.c.d", "www.c.d", true, false, true},
        {"www.c.d", "c.d", false, false, false},
        {"wwwx.c.d", "x.c.d", true, false, false},
        // the walk over parents stops at the registrable domain
        {"co.uk", "shop.co.uk", false, true, false},
        {"co.uk", "a.shop.co.uk", false, true, false},
        {"shop.co.uk", "a.shop.co.uk", false, true, true},
        {"github.io", "someone.github.io", false, true, false},
    };
    for (const auto& r : rows) {
        fixture f;
        auto grant = ask(r.granted_for, "tok");
        grant.strip_www = r.strip_www;
        ASSERT_TRUE(f.list->find("u", grant));
        auto q = ask(r.asked_for);
        q.strip_www = r.strip_www;
        // Set on the question alone: whether a parent's grant counts is decided at lookup, not
        // when the grant is stored.
        q.children = r.children;
        EXPECT_EQ(f.list->find("u", q), r.answer) << r.granted_for << " asked as " << r.asked_for;
    }
}

TEST(graylist, token_grants_only_the_host_not_its_parents)
{
    fixture f;
    auto grant = ask("a.b.c.d", "tok");
    // Even a granting request that has children set stores just a.b.c.d. A question for b.c.d
    // walks upwards from there and never meets it.
    grant.children = true;
    ASSERT_TRUE(f.list->find("u", grant));
    auto q = ask("b.c.d");
    q.children = true;
    EXPECT_FALSE(f.list->find("u", q));
}

TEST(graylist, referer_answers_but_never_grants)
{
    fixture f;
    ASSERT_TRUE(f.list->find("u", ask("c.d", "tok")));

    auto q = ask("cdn.other");
    q.referer = "c.d";
    EXPECT_FALSE(f.list->find("u", q)) << "referers not enabled";
    q.referers = true;
    EXPECT_TRUE(f.list->find("u", q));
    // Had the answer through the referer been stored for cdn.other, this question would now
    // succeed without one.
    q.referer.clear();
    EXPECT_FALSE(f.list->find("u", q)) << "nothing was granted for the other host";

    // The referer goes through the same www removal as the site, so it is found as c.d.
    q.referer = "www.c.d";
    q.strip_www = true;
    EXPECT_TRUE(f.list->find("u", q));

    // The clock has not moved since the grant, so this lands exactly on its end.
    f.now += 59 * 60;
    EXPECT_FALSE(f.list->find("u", q)) << "expired referer";
}

TEST(graylist, empty_key_and_empty_domain)
{
    fixture f;
    EXPECT_FALSE(f.list->find("", ask("c.d", "tok")));
    EXPECT_EQ(f.list->user_count(), 0u);
    EXPECT_FALSE(f.list->find("u", ask("", "tok")));
    // A valid key with an empty domain is refused too, but the user is counted all the same.
    EXPECT_EQ(f.list->user_count(), 1u);
}

TEST(graylist, factory_gives_an_empty_list_on_the_system_clock)
{
    // The pair holds the token's value first and its name second, so "v" is what a client must
    // present. No clock is passed, hence a grant and a question right after it.
    auto list = history::graylist_factory::get_instance({{"v", "n"}});
    auto e = ask("c.d", "v");
    e.token_required = true;
    EXPECT_TRUE(list->find("u", e));
    EXPECT_TRUE(list->find("u", ask("c.d")));
}

TEST(graylist, concurrent_grants_for_many_users)
{
    fixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // has its own user, so they meet in the shared table of users and not in one user's
        // grants.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string user = "u" + std::to_string(t);
                f.list->find(user, ask("s" + std::to_string(i) + ".example", "tok"));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Counted only after the joins, when all 1600 calls are over. The loop below then samples each
    // user's last site.
    EXPECT_EQ(f.list->user_count(), 8u);
    for (int t = 0; t < 8; ++t) {
        EXPECT_TRUE(f.list->find("u" + std::to_string(t), ask("s199.example")));
    }
}

} // namespace
