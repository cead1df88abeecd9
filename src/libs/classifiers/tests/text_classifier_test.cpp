/*
 * Checks the text classifier from its logistic formula up to answers given on several threads.
 * Models are written as text, wrapped by model into a loader and handed to classifier_factory,
 * usually through make, which puts the feature weights in front as a single category "cat". Each
 * classify call returns a probability and an explanation for every category. The expected
 * probabilities are worked out here with sigmoid, and texts are padded with filler so that the
 * share of strong or weak words falls on the wanted side of a limit.
 */
#include "classifiers/text_classifier.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace text_classifier;
using loaders = std::map<std::string, std::shared_ptr<iloader>>;

// These lines set the weights of the features instead of describing words to find. The bias must
// not be zero, or building the classifier throws, so every model here needs such a line.
const char* const example_features =
    "__BIAS,0,0.5,N\nDISTINCT_STRONG_WORDS,0,0.1,N\nNUM_STRONG_WORDS,0,0.2,N\nNUM_WEAK_WORDS,0,0.05,N\n"
    "PERCENTAGE_STRONG_WORDS,0,1.0,N\nPERCENTAGE_WEAK_WORDS,0,0.5,N\n";

std::shared_ptr<iloader> model(const std::string& text)
{
    return std::make_shared<loader>(
        std::list<std::shared_ptr<std::istream>>{std::make_shared<std::istringstream>(text)});
}

std::shared_ptr<iclassifier> make(const std::string& entries, std::int32_t proximity = 4,
                                  bool delimiters = false)
{
    return classifier_factory::get_classifier({{"cat", model(std::string(example_features) + entries)}},
                                              proximity, delimiters);
}

// A small gambling model's entries, and filler words so that the shares stay low.
const std::string casino_model = "casino,1.0,2.0,S\nbet,0.5,1.0,W\n";

// The words match no entry but do count as words, so they lower the shares without adding finds.
// The blank after each one also ends the word before it.
std::string filler(int words)
{
    std::string out;
    for (int i = 0; i < words; ++i) {
        out += "zz ";
    }
    return out;
}

double sigmoid(double z)
{
    return 1.0 / (1.0 + std::exp(-z));
}

TEST(text_classifier, logistic_weighs_every_feature)
{
    // Weights are held as integers times 10000, so 5000 stands for 0.5.
    classifier::category c;
    c.bias = 5000;
    c.distinct_strong_words = 1000;
    c.num_strong_words = 2000;
    c.num_weak_words = 500;
    c.percentage_strong_words = 10000;
    c.percentage_weak_words = 5000;
    // The pairs are 2.0 with weight 2.0 and 0.5 with weight 1.0: (4 + 0.5) / sqrt(4 + 0.25) =
    // 2.1828. Adding 0.5 bias, 0.1, 0.4, 0.05, 0.6667 and 0.1667 gives 4.0661, whose sigmoid is
    // 0.98315.
    const double p = detail::logistic(c, {{20000, 20000}, {5000, 10000}}, 1, 2, 1, 2.0f / 3, 1.0f / 3);
    EXPECT_NEAR(p, 0.98315, 0.00001);
}

TEST(text_classifier, scores_categories)
{
    // Casino is found twice, so its value 1.0 becomes 2.0, while bet stays at 0.5. The sum of
    // value times weight is 2 * 2 + 0.5 * 1 = 4.5, divided by the root of 2 * 2 + 0.5 * 0.5 =
    // 4.25.
    const double s = 4.5 / std::sqrt(4.25); // the casino model's matched entries
    struct row {
        const char* name;
        std::string entries;
        std::string text;
        std::string explanation;
        double probability;
    };
    // The sign in the explanation is + only for a weight above 0; a weight of 0 shows as -. Each
    // entry appears once however often it is found, and a bump adds its number and sets the
    // probability to 1. If only an N entry matches, or all matched values are 0, the explanation
    // remains but the probability is 0. Shares are written as float divisions on purpose: in
    // double, 2.0 / 20 differs from the float result by about 1.5e-9, which would exceed the
    // tolerance below.
    const row rows[] = {
        // A third of the words strong and more than 15 percent: bumped.
        {"strong words a third of the text: bumped", casino_model, "casino bet casino.",
         "+casino,+bet,|bumped2", 1.0},
        {"strong words among 17 more words: scored, not bumped", casino_model,
         "casino bet casino " + filler(17) + ".", "+casino,+bet,",
         sigmoid(0.5 + s + 0.1 + 0.2 * 2 + 0.05 + 1.0 * (2.0f / 20) + 0.5 * (1.0f / 20))},
        // A word at the very end is found but not counted: no words, no shares.
        {"one word", casino_model, "casino", "+casino,", sigmoid(0.5 + 2.0 + 0.1 + 0.2)},
        {"two strong entries found 11 times", "aa,1,-9,S\nbb,1,-9,S\n",
         "aa aa aa aa aa aa bb bb bb bb bb " + filler(100), "-aa,-bb,|bumped1", 1.0},
        {"weak words above 15 percent", "ss,1,1,S\nww,1,1,W\n", "ss ww ww ww ww " + filler(15),
         "+ss,+ww,|bumped3", 1.0},
        {"weak words without a strong one", "ww,1,0,W\n", "ww ww ww ww " + filler(16), "-ww,",
         sigmoid(0.5 + 0 + 0.05 * 4 + 0.5 * (4.0f / 20))},
        {"only an N entry", "word,1,-1,N\n", "word here.", "-word,", 0},
        {"matched values all 0", "ww,0,1,W\n", "ww " + filler(30), "+ww,", 0},
        {"nothing found", casino_model, "nothing here.", "", 0},
        {"empty text", casino_model, "", "", 0},
        {"blanks of words shown as _", "<big\tcasino>,1,1,S\n", "a big\tcasino " + filler(20), "+big_casino,",
         sigmoid(0.5 + 1 + 0.1 + 0.2 + 1.0 * (1.0f / 23))},
    };
    for (const auto& r : rows) {
        const auto answer = make(r.entries)->classify(r.text);
        ASSERT_EQ(answer.size(), 1u) << r.name;
        EXPECT_EQ(answer.at("cat").explanation, r.explanation) << r.name;
        EXPECT_NEAR(answer.at("cat").probability, r.probability, 1e-12) << r.name;
    }
}

TEST(text_classifier, bump_limits_at_their_boundaries)
{
    // The weights of -9 keep the ordinary score low, so a probability of 1 can only come from the
    // bump.
    const std::string two_strong = "aa,1,-9,S\nbb,1,-9,S\n";
    const std::string strong_and_weak = "ss,1,1,S\nww,1,1,W\n";
    const struct {
        const char* name;
        std::string entries;
        std::string text;
        // Three limits are tried from both sides, and each must be exceeded, not just reached.
        // More than 10 strong finds bump only if they come from at least two entries. For the
        // shares, 3 of 20 words are exactly 15 percent and do not bump, while 3 of 19, about 15.8
        // percent, do. Weak words also need a strong one in the text, which is why "ss" is
        // present.
        std::string explanation;
    } rows[] = {
        {"two strong entries found 10 times", two_strong, "aa aa aa aa aa bb bb bb bb bb " + filler(100),
         "-aa,-bb,"},
        {"two strong entries found 11 times", two_strong, "aa aa aa aa aa aa bb bb bb bb bb " + filler(100),
         "-aa,-bb,|bumped1"},
        {"one strong entry found 11 times", "aa,1,-9,S\n", "aa aa aa aa aa aa aa aa aa aa aa " + filler(100),
         "-aa,"},
        {"strong words exactly 15 percent", "ss,1,1,S\n", "ss ss ss " + filler(17), "+ss,"},
        {"strong words just above 15 percent", "ss,1,1,S\n", "ss ss ss " + filler(16), "+ss,|bumped2"},
        {"weak words exactly 15 percent", strong_and_weak, "ss ww ww ww " + filler(16), "+ss,+ww,"},
        {"weak words just above 15 percent", strong_and_weak, "ss ww ww ww " + filler(15),
         "+ss,+ww,|bumped3"},
    };
    for (const auto& r : rows) {
        const auto answer = make(r.entries)->classify(r.text);
        EXPECT_EQ(answer.at("cat").explanation, r.explanation) << r.name;
        if (r.explanation.find("|bumped") != std::string::npos) {
            EXPECT_EQ(answer.at("cat").probability, 1.0) << r.name;
        } else {
            EXPECT_LT(answer.at("cat").probability, 1.0) << r.name;
        }
    }
}

TEST(text_classifier, multi_word_entries_need_their_words_in_order_and_near)
{
    struct row {
        std::int32_t proximity;
        const char* text;
        bool match;
    };
    // The distance is counted in words: with proximity 4, "bet" may stand three words after "free"
    // but not five, and with proximity 1 it must be the very next word. The wrong order never
    // matches.
    const row rows[] = {
        {4, "free bet.", true},          {4, "free big cheap bet.", true}, {4, "bet free.", false},
        {4, "free a b c d bet.", false}, {1, "free bet.", true},           {1, "free big bet.", false},
    };
    for (const auto& r : rows) {
        const auto answer = make("<free><bet>,1,1,SS\n", r.proximity)->classify(r.text);
        EXPECT_EQ(answer.at("cat").explanation, r.match ? "+free,bet," : "")
            << r.text << " / " << r.proximity;
    }
    // Each find of a later word serves one earlier find only.
    const auto c = make("<free><bet>,1,1,W\n" + filler(0), 4);
    // Both texts have 44 words, so only the number of finds differs. If one "bet" could serve both
    // "free", the second text would score as high as the first.
    const auto twice = c->classify("free free bet bet " + filler(40));
    const auto once = c->classify("free free bet " + filler(41));
    EXPECT_GT(twice.at("cat").probability, once.at("cat").probability);
}

TEST(text_classifier, delimiter_checking_sees_other_bytes_as_bars)
{
    struct row {
        bool delimiters;
        const char* text;
        const char* explanation;
    };
    // With checking on, the blank and the dot around "bet" are seen as bars and fit the entry
    // "|bet|"; in "alphabet" a letter stands before it, so nothing fits. With checking off, "bet"
    // is found inside the longer word.
    const row rows[] = {
        {true, "an alphabet.", ""},
        {true, "a bet.", "+|bet|,"},
        {true, "a Bet.", ""},
        {false, "an alphabet.", "+bet,"},
    };
    for (const auto& r : rows) {
        const std::string entry = r.delimiters ? "|bet|,1,1,SS\n" : "bet,1,1,SS\n";
        const auto answer = make(entry, 4, r.delimiters)->classify(r.text);
        EXPECT_EQ(answer.at("cat").explanation, r.explanation) << r.text;
    }
}

TEST(text_classifier, every_category_answers_in_name_order)
{
    const auto c =
        classifier_factory::get_classifier({{"gambling", model(std::string(example_features) + casino_model)},
                                            {"adult", model("__BIAS,0,-1,N\nxxx,1,1,S\n")}},
                                           4, false);
    // No word of the adult model occurs in this text, yet the category must still be in the
    // answer, with probability 0 and an empty explanation.
    const auto answer = c->classify("casino bet casino " + filler(17) + ".");
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.begin()->first, "adult");
    EXPECT_EQ(answer.at("adult").probability, 0);
    EXPECT_EQ(answer.at("adult").explanation, "");
    EXPECT_GT(answer.at("gambling").probability, 0.9);
}

TEST(text_classifier, construction_errors)
{
    struct row {
        const char* name;
        loaders models;
        const char* message;
    };
    // The bias name has to be a single word in exact upper case, and a later line replaces an
    // earlier one. One category without a bias fails the whole construction. With no category at
    // all the error is a different one, from the empty search tree.
    const row rows[] = {
        {"no bias", {{"c", model("casino,1,1,S\n")}}, "Bias should not be zero."},
        {"empty model", {{"c", model("")}}, "Bias should not be zero."},
        {"bias inside a multi-word entry", {{"c", model("<__BIAS><x>,0,1,N\n")}}, "Bias should not be zero."},
        {"bias in lower case", {{"c", model("__bias,0,1,N\n")}}, "Bias should not be zero."},
        {"the later bias counts", {{"c", model("__BIAS,0,1,N\n__BIAS,0,0,N\n")}}, "Bias should not be zero."},
        {"one good and one bad category",
         {{"a", model("__BIAS,0,1,N\n")}, {"b", model("x,1,1,S\n")}},
         "Bias should not be zero."},
        {"no category", {}, "We expect the root of the tree for finalization."},
    };
    for (const auto& r : rows) {
        try {
            classifier_factory::get_classifier(r.models, 4, false);
            // A non-fatal failure, so the remaining rows are still tried.
            ADD_FAILURE() << r.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message) << r.name;
        }
    }
    // The reverse of the row above: a zero bias followed by a non-zero one is accepted.
    EXPECT_NO_THROW(
        classifier_factory::get_classifier({{"c", model("__BIAS,0,0,N\n__BIAS,0,1,N\n")}}, 4, false));
}

TEST(text_classifier, reads_the_scrambled_fixture)
{
    const auto c = classifier_factory::get_classifier(
        {{"gambling", loader_factory::get_loader({HV_FIXTURES_DIR "/classifiers/text/gambling.dat"}, true)}},
        4, false);
    const auto answer = c->classify("casino bet casino " + filler(17) + ".");
    EXPECT_EQ(answer.at("gambling").explanation, "+casino,+bet,");
    // The same result as for the casino model above with this text: 0.5 + 2.1828 + 0.1 + 0.4 +
    // 0.05 + 0.1 + 0.025 = 3.3578, and its sigmoid is 0.9664.
    EXPECT_NEAR(answer.at("gambling").probability, 0.9664, 0.0001);
}

TEST(text_classifier, concurrent_calls_give_the_single_threaded_answers)
{
    std::mt19937 rng(7);
    const char* vocabulary[] = {"casino", "bet",  "free",  "poker", "win", "the",
                                "a",      "news", "sport", "xxx",   "."};
    std::string models[3] = {std::string(example_features), "__BIAS,0,-2,N\n", "__BIAS,0,1,N\n"};
    for (int i = 0; i < 30; ++i) {
        // The index stops before the last item, so "." never becomes an entry; the texts below
        // draw from all eleven.
        const std::string w1 = vocabulary[rng() % 10];
        const std::string w2 = vocabulary[rng() % 10];
        const char* types[] = {"SS", "S", "W", "N"};
        // The order in which the rng calls of this expression run may differ between compilers,
        // and so may the models. The test does not depend on it, since the expected answers come
        // from the same classifier.
        models[i % 3] += "<" + w1 + "><" + w2 + ">," + std::to_string(rng() % 3) + "," +
                         std::to_string(int(rng() % 5) - 2) + "," + types[rng() % 4] + "\n";
        models[(i + 1) % 3] +=
            w1 + ",1," + std::to_string(int(rng() % 5) - 2) + "," + types[rng() % 4] + "\n";
    }
    const auto c = classifier_factory::get_classifier(
        {{"a", model(models[0])}, {"b", model(models[1])}, {"c", model(models[2])}}, 3, false);
    std::vector<std::string> texts;
    for (int t = 0; t < 64; ++t) {
        std::string text;
        // Between 0 and 199 words, so an empty text is possible too.
        const int n = static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            text += vocabulary[rng() % 11];
            text += ' ';
        }
        texts.push_back(text);
    }
    std::vector<std::map<std::string, result>> expected;
    for (const auto& t : texts) {
        expected.push_back(c->classify(t));
    }
    // One slot per thread, so no two threads write the same counter and no atomic is needed; the
    // slots are read after the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Each thread goes through all texts but starts one further on, so different
                    // texts are classified at the same time. Probabilities are compared exactly,
                    // as the same steps must give the same bits.
                    const auto got = c->classify(texts[(i + static_cast<std::size_t>(k)) % texts.size()]);
                    const auto& want = expected[(i + static_cast<std::size_t>(k)) % texts.size()];
                    for (const auto& [name, r] : want) {
                        if (got.at(name).explanation != r.explanation ||
                            got.at(name).probability != r.probability) {
                            ++mismatches[static_cast<std::size_t>(k)];
                        }
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int m : mismatches) {
        EXPECT_EQ(m, 0);
    }
}

} // namespace
