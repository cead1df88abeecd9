/*
 * Checks the scores and descriptions of the phrase matcher against fixed values, against
 * single-threaded runs and against a plain recomputation. Entries reach matcher_factory through a
 * loader, either from a fixture file or from fixed_loader, and each test then calls match on the
 * result. Every scoring rule is tried in two modes: counting an entry once, or as often as its
 * rarest phrase occurs. The threaded tests share a matcher between threads and take their expected
 * answers before any thread starts.
 */
#include "classifiers/phrase_matcher.h"
#include "classifiers/strings_finder.h"
#include "classifiers/tree_builder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace adult::phrases;

// Hands out prepared entries, as a list file would.
class fixed_loader : public iloader {
public:
    explicit fixed_loader(std::vector<element> entries) : entries_(std::move(entries)) {}
    // Keeps the contract of the file loader: phrases are appended, the weight is overwritten, and
    // at the end it returns false without touching out. The position only moves forward, so one
    // instance can feed just one matcher; make therefore builds a new one for each call.
    bool get_next(element& out) override
    {
        if (next_ == entries_.size()) {
            return false;
        }
        const element& e = entries_[next_++];
        out.phrases.insert(out.phrases.end(), e.phrases.begin(), e.phrases.end());
        out.weight = e.weight;
        return true;
    }

private:
    std::vector<element> entries_;
    std::size_t next_ = 0;
};

std::shared_ptr<imatcher> make(std::vector<element> entries, bool count_once)
{
    return matcher_factory::get_matcher(std::make_shared<fixed_loader>(std::move(entries)), count_once);
}

TEST(phrase_matcher, phrase_hash_values)
{
    // The hash starts at 5381 and for each byte multiplies by 33 and adds it: 177670 after "a",
    // 5863208 after "ab", 193485963 after "abc". The byte C3 counts as signed, -61, so 177573 - 61
    // = 177512. An empty phrase keeps the start value.
    EXPECT_EQ(phrase_hash("abc"), 193485963);
    EXPECT_EQ(phrase_hash("\xC3"), 177512);
    EXPECT_EQ(phrase_hash(""), 5381);
}

TEST(phrase_matcher, the_example_list_in_both_modes)
{
    const std::string text = "alpha beta gamma; alpha beta and gamma, delta delta delta";
    for (bool once : {true, false}) {
        const auto m = matcher_factory::get_matcher(
            loader_factory::get_loader({HV_FIXTURES_DIR "/phrases/example.conf"}), once);
        const match_result r = m->match(text);
        // The pair "alpha beta" and "gamma" occurs twice and "delta" three times. Both totals fit
        // 50 for the pair and 10 for delta: 50 + 10 = 60 when counted once, 2 * 50 + 3 * 10 = 130
        // otherwise.
        EXPECT_EQ(r.weight, once ? 60 : 130);
        EXPECT_EQ(r.description, "alpha_beta,gamma,delta,");
    }
}

TEST(phrase_matcher, scoring_cases)
{
    struct row {
        const char* what;
        std::vector<element> list;
        std::string text;
        std::int32_t once;
        std::int32_t many;
        std::string description;
    };
    // An entry scores only if all its phrases occur, and then as often as the rarest one: three
    // alphas and one beta give 5 once. Phrases match anywhere in the text and may overlap, so
    // "xabc" finds ab, abc and bc. The description follows the list, not the text, and shows
    // blanks and tabs as underscores. A total below zero gives 0 with no description, whereas a
    // total of exactly zero keeps it.
    const row rows[] = {
        {"empty text", {{{"a b"}, 5}}, "", 0, 0, ""},
        {"half a combination", {{{"alpha", "beta"}, 5}}, "alpha alpha", 0, 0, ""},
        {"five finds", {{{"alpha"}, 5}}, "alpha alpha alpha alpha alpha", 5, 25, "alpha,"},
        {"rarest phrase counts", {{{"alpha", "beta"}, 5}}, "alpha beta alpha alpha", 5, 5, "alpha,beta,"},
        {"phrase twice in one entry", {{{"alpha", "alpha"}, 4}}, "alpha alpha", 4, 8, "alpha,alpha,"},
        {"shared phrase", {{{"alpha"}, 1}, {{"alpha"}, 2}}, "x alpha", 3, 3, "alpha,alpha,"},
        {"negative total", {{{"alpha"}, 10}, {{"beta"}, -30}}, "alpha beta", 0, 0, ""},
        {"zero total keeps description",
         {{{"alpha"}, 10}, {{"beta"}, -10}},
         "alpha beta",
         0,
         0,
         "alpha,beta,"},
        {"case differs", {{{"alpha"}, 10}}, "ALPHA", 0, 0, ""},
        {"blanks described", {{{" alpha\tbeta "}, 1}}, "x alpha\tbeta y", 1, 1, "_alpha_beta_,"},
        {"order of the list", {{{"zeta"}, 1}, {{"alpha"}, 2}}, "alpha zeta", 3, 3, "zeta,alpha,"},
        {"nested phrases", {{{"ab"}, 1}, {{"abc"}, 10}, {{"bc"}, 100}}, "xabc", 111, 111, "ab,abc,bc,"},
    };
    for (const auto& r : rows) {
        const match_result once = make(r.list, true)->match(r.text);
        const match_result many = make(r.list, false)->match(r.text);
        EXPECT_EQ(once.weight, r.once) << r.what;
        EXPECT_EQ(many.weight, r.many) << r.what;
        EXPECT_EQ(once.description, r.once >= 0 ? r.description : "") << r.what;
        EXPECT_EQ(many.description, r.description) << r.what;
    }
}

TEST(phrase_matcher, heavy_totals_saturate_instead_of_wrapping)
{
    std::string text;
    for (int i = 0; i < 5; ++i) {
        text += " heavy";
    }
    // Five finds of 2000000000 make 10000000000, far above the 32-bit limit, so the result stays
    // at that limit.
    EXPECT_EQ(make({{{"heavy"}, 2000000000}}, false)->match(text).weight, 2147483647);
    // "y" is found as the last letter of "heavy", so both entries count and 4000000000 is clamped
    // even when each counts once.
    EXPECT_EQ(make({{{"heavy"}, 2000000000}, {{"y"}, 2000000000}}, true)->match(text).weight, 2147483647);
    // The sum is -9999999999, which must end as 0 with an empty description like any other
    // negative total.
    const match_result negative = make({{{"heavy"}, -2000000000}, {{"x"}, 1}}, false)->match(text + " x");
    EXPECT_EQ(negative.weight, 0);
    EXPECT_EQ(negative.description, "");
}

TEST(phrase_matcher, an_empty_list_builds_no_matcher)
{
    try {
        // The error comes while the matcher is being built, so no match call is needed to see it.
        make({}, true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "We expect the root of the tree for finalization.");
    }
}

// Texts of different lengths: short ones are scanned in one pass, long ones in stretches.
std::vector<std::string> mixed_texts()
{
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
        std::string t;
        for (int k = 0; k < (i + 1) * 900; ++k) {
            // The share of "alpha" changes with i. In the text for i = 3 it takes every fifth
            // piece, so "beta gamma" never appears there and that entry must stay unmatched. The
            // first text has 450 alphas, 90 beta gammas and 360 deltas, which the first list
            // scores as 1350 + 450 - 360 = 1440.
            t += (k % (i + 2) == 0) ? "alpha " : (k % 5 == 0 ? "beta gamma " : "delta x ");
        }
        texts.push_back(t);
    }
    return texts;
}

TEST(phrase_matcher, concurrent_calls_answer_as_single_ones)
{
    // Texts of different lengths matched on several threads at once must
    // score as they do one at a time.
    const auto m = make({{{"alpha"}, 3}, {{"beta", "gamma"}, 5}, {{"delta"}, -1}}, false);
    const std::vector<std::string> texts = mixed_texts();
    std::vector<match_result> expected;
    for (const auto& t : texts) {
        expected.push_back(m->match(t));
    }
    // All four threads add to this one counter, so it has to be atomic; it is read after the
    // joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 20; ++round) {
                // The start is shifted by the thread number, so at equal rounds the threads work
                // on texts of different lengths.
                const std::size_t i = static_cast<std::size_t>(th + round) % texts.size();
                const match_result r = m->match(texts[i]);
                if (r.weight != expected[i].weight || r.description != expected[i].description) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(phrase_matcher, concurrent_calls_of_two_lists_answer_as_single_ones)
{
    // Each thread keeps one scratch space for every matcher it runs; texts of
    // different lengths (short ones scanned in one pass, long ones in
    // stretches) through two lists of different sizes, in turn on several
    // threads, must score as they do one at a time.
    const auto m = make({{{"alpha"}, 3}, {{"beta", "gamma"}, 5}, {{"delta"}, -1}}, false);
    const auto other = make({{{"x"}, 1},
                             {{"gamma"}, 2},
                             {{"alpha", "x"}, 4},
                             {{"eps"}, 8},
                             {{"zeta"}, 9},
                             {{"beta"}, 1},
                             {{"a"}, 1}},
                            true);
    const std::vector<std::string> texts = mixed_texts();
    std::vector<match_result> expected;
    std::vector<match_result> expected_other;
    for (const auto& t : texts) {
        expected.push_back(m->match(t));
        expected_other.push_back(other->match(t));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 20; ++round) {
                const std::size_t i = static_cast<std::size_t>(th + round) % texts.size();
                // Each thread changes matcher every round. With eight texts, an even index goes
                // with the first list and an odd one with the other, because both choices come
                // from the same sum.
                const bool first = (th + round) % 2 == 0;
                const match_result r = (first ? m : other)->match(texts[i]);
                const match_result& want = (first ? expected : expected_other)[i];
                if (r.weight != want.weight || r.description != want.description) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// The scores as described, computed from the set and counting searches.
match_result plain_match(const std::vector<element>& list, const std::string& text, bool once)
{
    // The steps depend on each other: all words go into the tree first, then it becomes an
    // automaton, and the state machine is made from that. Counts are looked up by the same
    // phrase_hash value the word was added with, so a phrase shared by entries has one count.
    std::unique_ptr<utility::tree_node> root;
    for (const auto& e : list) {
        for (const auto& p : e.phrases) {
            utility::tree_builder::add_word(root, p, phrase_hash(p));
        }
    }
    utility::tree_builder::convert_to_automata(root.get());
    const auto m = utility::tree_builder::convert_to_state_machine(root.get());
    utility::strings_finder::counts_map counts;
    utility::strings_finder::find_words(*m, text.data(), text.data() + text.size(), counts);
    std::int64_t total = 0;
    std::vector<hash_element> matched;
    for (const auto& e : list) {
        // A start value above any count these short texts can reach, so the first phrase always
        // lowers it; a phrase that was not found brings it to 0.
        std::int64_t times = 1 << 30;
        for (const auto& p : e.phrases) {
            const auto it = counts.find(phrase_hash(p));
            times = std::min<std::int64_t>(times, it == counts.end() ? 0 : it->second);
        }
        if (times > 0) {
            total += (once ? 1 : times) * e.weight;
            hash_element h;
            h.phrases = e.phrases;
            matched.push_back(h);
        }
    }
    if (total < 0) {
        return {"", 0};
    }
    // No clamping is needed for the random lists: 40 entries of weight at most 30, found at most
    // 300 times, stay at or below 360000.
    return {matcher::to_string(matched), static_cast<std::int32_t>(total)};
}

TEST(phrase_matcher, random_lists_score_as_described)
{
    std::mt19937 rng(8);
    // Few letters and a blank make short phrases repeat, overlap and contain each other often, and
    // bring underscores into the descriptions.
    const std::string alphabet = "abc d";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    auto random_text = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += alphabet[pick(rng)];
        }
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<element> list;
        // Lists grow from 1 to 40 entries, holding one, two or three phrases in turn.
        for (int i = 0; i < 1 + round; ++i) {
            element e;
            for (int k = 0; k < 1 + i % 3; ++k) {
                e.phrases.push_back(random_text(1 + static_cast<int>(rng() % 4)));
            }
            // Weights run from -10 to 30, so negative entries occur while most totals stay
            // positive.
            e.weight = static_cast<std::int32_t>(rng() % 41) - 10;
            list.push_back(e);
        }
        const std::string text = random_text(300);
        for (bool once : {true, false}) {
            const match_result expected = plain_match(list, text, once);
            const match_result got = make(list, once)->match(text);
            EXPECT_EQ(got.weight, expected.weight) << round;
            EXPECT_EQ(got.description, expected.description) << round;
        }
    }
}

} // namespace
