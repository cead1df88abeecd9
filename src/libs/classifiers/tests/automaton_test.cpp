/*
 * Checks the building and searching of a multi-word string automaton, first on small dictionaries
 * with answers worked out by hand, then on random ones. Words go into a tree, the tree gets
 * failure links, and the state machine made from it is handed to the search functions. For the
 * random dictionaries, a slow table builder and a slow byte-by-byte search written here supply the
 * expected table and counts.
 */
#include "classifiers/strings_finder.h"
#include "classifiers/tree_builder.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using utility::carasic_state_machine;
using utility::strings_finder;
using utility::tree_builder;
using utility::tree_node;
using entry = carasic_state_machine::entry;
using positions_map = strings_finder::positions_map;

constexpr std::int32_t root_state = 4096;

// Runs the building steps in the order they need: failure links must exist before the conversion
// to a table, which otherwise throws. The tree is deleted before the machine is returned, so no
// search can lean on its nodes.
std::shared_ptr<carasic_state_machine> build(const std::vector<std::pair<std::string, std::int64_t>>& words)
{
    std::unique_ptr<tree_node> root;
    for (const auto& [word, id] : words) {
        tree_builder::add_word(root, word, id);
    }
    tree_builder::convert_to_automata(root.get());
    auto machine = tree_builder::convert_to_state_machine(root.get());
    tree_builder::delete_tree(root);
    return machine;
}

std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

positions_map positions(const carasic_state_machine& m, const std::string& text, std::uint64_t& words,
                        bool exact = false)
{
    positions_map found;
    // A value that no case here expects, so an expected 0 proves that the search sets the count
    // itself.
    words = 12345;
    if (exact) {
        strings_finder::find_exact_words(m, text.data(), text.data() + text.size(), found, words);
    } else {
        strings_finder::find_words(m, text.data(), text.data() + text.size(), found, words);
    }
    return found;
}

strings_finder::counts_map counts(const carasic_state_machine& m, const std::string& text)
{
    strings_finder::counts_map found;
    strings_finder::find_words(m, text.data(), text.data() + text.size(), found);
    return found;
}

TEST(automaton, one_word_lays_out_the_known_table)
{
    const auto m = build({{"ab", 7}});
    // 4096 reserved entries, two each for the root and the state after a (the state and its one
    // transition), and one for the final state, which has no children.
    ASSERT_EQ(m->table().size(), 4101u);
    for (std::size_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(m->table()[i], entry(0, 0)) << i;
    }
    // A state holds its failure state and its lowest child label, plus 512 if it has output; a
    // transition holds its target and its owner. So 4098 fails to 4096 and starts at b (98), and
    // 4099 leads from 4098 to 4100.
    const std::vector<entry> states(m->table().begin() + 4096, m->table().end());
    EXPECT_EQ(states, (std::vector<entry>{{4096, 97}, {4098, 4096}, {4096, 98}, {4100, 4098}, {4096, 512}}));
    EXPECT_EQ(m->output_lists(), (std::vector<carasic_state_machine::output_list>{{4100, {7}}}));
    EXPECT_EQ(m->outputs(4100), std::vector<std::uint64_t>{7});
    // 4099 is a transition, not a state, yet it gets the list stored for 4100.
    EXPECT_EQ(m->outputs(4099), std::vector<std::uint64_t>{7});
    const auto children = m->root_children();
    EXPECT_EQ(children['a'], 4098);
    EXPECT_EQ(children['b'], root_state);

    std::uint64_t words = 0;
    EXPECT_EQ(positions(*m, "xab", words), (positions_map{{7, {0}}}));
    EXPECT_EQ(words, 0u);
    EXPECT_EQ(positions(*m, "ab ab", words), (positions_map{{7, {0, 1}}}));
    EXPECT_EQ(words, 1u);
    EXPECT_EQ(positions(*m, "", words), positions_map{});
    EXPECT_EQ(words, 0u);
}

TEST(automaton, moves_out_of_the_root_report_nothing)
{
    const auto m = build({{"a", 1}, {"xy", 2}});
    EXPECT_EQ(counts(*m, "a"), strings_finder::counts_map{});
    EXPECT_EQ(counts(*m, " a"), strings_finder::counts_map{});
    // Any state but the root may lead to it: the second and third "a" report.
    EXPECT_EQ(counts(*m, "aaa"), (strings_finder::counts_map{{1, 2}}));
    EXPECT_EQ(counts(*m, "xa"), (strings_finder::counts_map{{1, 1}}));
    EXPECT_EQ(counts(*m, "xyxy"), (strings_finder::counts_map{{2, 2}}));
}

TEST(automaton, exact_search_counts_words_and_reads_other_bytes_as_bars)
{
    const auto m = build({{"|bar|", 3}, {"foo", 4}});
    std::uint64_t words = 0;
    EXPECT_EQ(positions(*m, "Foo bar", words, true), positions_map{});
    EXPECT_EQ(words, 1u);
    // The full stop both ends a word and reads as the closing bar. The count is already 2 when
    // this match is reported, whereas foo inside foobar is reported at 1.
    EXPECT_EQ(positions(*m, "a bar.", words, true), (positions_map{{3, {2}}}));
    EXPECT_EQ(words, 2u);
    EXPECT_EQ(positions(*m, "a bars", words, true), positions_map{});
    EXPECT_EQ(positions(*m, "a foobar.", words, true), (positions_map{{4, {1}}}));
    // The plain position form sees the bytes as they are.
    EXPECT_EQ(positions(*m, "a bar.", words), positions_map{});
}

TEST(automaton, empty_word_and_shared_ids)
{
    // The empty word puts its id on the root: only states two or more moves
    // deep whose failure leads to the root inherit it.
    const auto m = build({{"", 9}, {"ab", 7}});
    EXPECT_EQ(counts(*m, "a"), strings_finder::counts_map{});
    EXPECT_EQ(counts(*m, "ab"), (strings_finder::counts_map{{7, 1}, {9, 1}}));
    EXPECT_EQ(counts(*m, "xab"), (strings_finder::counts_map{{7, 1}, {9, 1}}));

    const auto same = build({{"ab", 5}, {"ab", 5}, {"cd", 6}, {"xcd", 6}});
    // xcd also ends in cd, which has the same id, but 6 counts once per end position: one for cd
    // and one for xcd.
    EXPECT_EQ(counts(*same, "zab cd xcd"), (strings_finder::counts_map{{5, 1}, {6, 2}}));
    std::set<std::int64_t> ids{42};
    const std::string text = "ab";
    // The set form adds to what the caller passes in. One byte reaches no output, so 42 stays
    // alone; two bytes add 5.
    strings_finder::find_words(*same, text.data(), text.data() + 1, ids);
    EXPECT_EQ(ids, std::set<std::int64_t>{42});
    strings_finder::find_words(*same, text.data(), text.data() + 2, ids);
    EXPECT_EQ(ids, (std::set<std::int64_t>{5, 42}));
}

TEST(automaton, building_errors)
{
    const std::string no_root = "We expect the root of the tree for finalization.";
    EXPECT_EQ(error_of([] { tree_builder::convert_to_automata(nullptr); }), no_root);
    EXPECT_EQ(error_of([] { tree_builder::convert_to_state_machine(nullptr); }), no_root);
    tree_node labelled('a');
    EXPECT_EQ(error_of([&] { tree_builder::convert_to_automata(&labelled); }), no_root);

    std::unique_ptr<tree_node> root;
    tree_builder::add_word(root, "ab", 1);
    EXPECT_EQ(error_of([&] { tree_builder::convert_to_state_machine(root.get()); }),
              "All states should be in the state table.");
    // A root alone needs no failure link.
    std::unique_ptr<tree_node> bare;
    tree_builder::add_word(bare, "", 1);
    EXPECT_EQ(error_of([&] { tree_builder::convert_to_state_machine(bare.get()); }), "no error");
}

// The placement exactly as described: first fit by scanning every entry from
// the first state, the reference for the faster free-list placement.
std::vector<entry> reference_table(const std::vector<std::pair<std::string, std::int64_t>>& words)
{
    std::unique_ptr<tree_node> root;
    for (const auto& [word, id] : words) {
        tree_builder::add_word(root, word, id);
    }
    tree_builder::convert_to_automata(root.get());
    // Breadth-first order decides the layout, since each node takes the first gap left by those
    // before it. The vector grows while it is read, hence the index rather than an iterator.
    std::vector<tree_node*> nodes{root.get()};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (auto& c : nodes[i]->children) {
            nodes.push_back(c.get());
        }
    }
    std::vector<entry> table(4096, {0, 0});
    std::map<const tree_node*, std::int32_t> index_of;
    auto is_free = [&](std::size_t i) { return table[i] == entry(0, 0); };
    for (tree_node* node : nodes) {
        std::vector<int> labels;
        for (auto& c : node->children) {
            labels.push_back(c->label);
        }
        // Entries from the lowest to the highest label, gaps included: children b and d give 3.
        const int span = labels.empty() ? 0 : labels.back() - labels.front() + 1;
        std::int64_t found = -1;
        if (table.size() > 4096) {
            for (std::size_t i = 4096; i < table.size(); ++i) {
                // The highest label would land at i + span. Once that is past the end, larger i
                // fail too, so the search stops and the node is appended.
                if (!labels.empty() && i + span >= table.size()) {
                    break;
                }
                if (!is_free(i)) {
                    continue;
                }
                bool ok = true;
                for (int c : labels) {
                    // The lowest label sits right after the state, at i + 1. With children b and
                    // d, entries i + 1 and i + 3 must be free, while i + 2 may be taken.
                    ok = ok && is_free(i + 1 + c - labels.front());
                }
                if (ok) {
                    found = static_cast<std::int64_t>(i);
                    break;
                }
            }
        }
        if (found == -1) {
            found = static_cast<std::int64_t>(table.size());
            table.resize(table.size() + span + 1, {0, 0});
        }
        const auto index = static_cast<std::int32_t>(found);
        index_of[node] = index;
        const int base = labels.empty() ? 0 : labels.front();
        // The placeholder 4096 keeps the entry from looking free when the lowest label is 0 and
        // there is no output. 0x200 lies above the largest byte value, so flag and label can share
        // the field.
        table[index] = {4096, base + (node->output_ids.empty() ? 0 : 0x200)};
        for (int c : labels) {
            table[index + 1 + c - base] = {4096, index};
        }
    }
    // Children are placed after their parents, so the real targets can be filled in only once
    // every node has its index. The root fails to itself, which ends a failure chain.
    for (tree_node* node : nodes) {
        table[index_of[node]].first = node == root.get() ? index_of[node] : index_of.at(node->failure);
        const int base = table[index_of[node]].second & ~0x200;
        for (auto& c : node->children) {
            table[index_of[node] + 1 + c->label - base].first = index_of.at(c.get());
        }
    }
    return table;
}

// Searching exactly as described, one table read at a time.
strings_finder::counts_map reference_counts(const carasic_state_machine& m, const std::string& text)
{
    const auto& table = m.table();
    const auto children = m.root_children();
    auto transition = [&](std::int32_t s, unsigned char b) {
        if (s == root_state) {
            return children[b];
        }
        for (;;) {
            const std::int64_t j = std::int64_t{s} + 1 + b - (table[s].second & ~0x200);
            // The entry belongs to s only if it names s as its owner. In the table for the single
            // word ab, state 4098 with b reads 4098 + 1 + 98 - 98 = 4099, owned by 4098. A state's
            // own entry cannot match by chance, as its second field stays below 4096.
            if (j >= 0 && j < static_cast<std::int64_t>(table.size()) && table[j].second == s) {
                return table[j].first;
            }
            if (s == root_state) {
                return root_state;
            }
            s = table[s].first;
        }
    };
    strings_finder::counts_map found;
    std::int32_t s = root_state;
    for (unsigned char b : text) {
        const std::int32_t t = transition(s, b);
        // A move from or to the root reports nothing, even when the state reached has output.
        if (s != root_state && t != root_state && (table[t].second & 0x200) != 0) {
            for (std::uint64_t id : m.outputs(t)) {
                ++found[static_cast<std::int64_t>(id)];
            }
        }
        s = t;
    }
    return found;
}

TEST(automaton, random_dictionaries_match_the_plain_layout_and_search)
{
    std::mt19937 rng(20261217);
    for (int round = 0; round < 60; ++round) {
        // Small alphabets make many shared prefixes, suffixes and failure chains.
        const std::string alphabet =
            round % 3 == 0 ? "ab" : (round % 3 == 1 ? "abcdz. " : "aeiouxyzAB\xc3\xa9|");
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<int> length(1, 7);
        auto random_text = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) {
                s += alphabet[pick(rng)];
            }
            return s;
        };
        std::vector<std::pair<std::string, std::int64_t>> words;
        const int count = 1 + round * 3;
        for (int i = 0; i < count; ++i) {
            // Short words over few letters repeat, and i % 17 makes different words share ids, so
            // duplicates and merged output lists get covered.
            words.emplace_back(random_text(length(rng)), i % 17);
        }
        const auto m = build(words);
        ASSERT_EQ(m->table(), reference_table(words)) << "round " << round;

        // Matrix search, table walk and the plain search agree.
        const carasic_state_machine walking(m->table(), m->output_lists(), 1);
        const carasic_state_machine mixed(m->table(), m->output_lists(), m->state_count() / 2 * 20);
        ASSERT_EQ(walking.dense_states(), 1u);
        for (int t = 0; t < 5; ++t) {
            const std::string text = random_text(200);
            const auto expected = reference_counts(*m, text);
            EXPECT_EQ(counts(*m, text), expected);
            EXPECT_EQ(counts(walking, text), expected);
            EXPECT_EQ(counts(mixed, text), expected);
            // Long texts are scanned in stretches side by side.
            const std::string long_text = random_text(5000);
            const auto expected_long = reference_counts(*m, long_text);
            for (const carasic_state_machine* machine :
                 std::initializer_list<const carasic_state_machine*>{m.get(), &walking, &mixed}) {
                strings_finder::counts_map split;
                // Hits may arrive in any order, so only totals are compared. The last argument
                // goes from 100 to 4100 for a text of 5000 bytes, and a hit that crosses a border
                // between stretches must still count exactly once.
                machine->scan_any_order(
                    reinterpret_cast<const unsigned char*>(long_text.data()),
                    reinterpret_cast<const unsigned char*>(long_text.data() + long_text.size()),
                    [&](std::size_t slot, std::uint64_t) {
                        for (std::uint64_t id : machine->output_lists()[slot].second) {
                            ++split[static_cast<std::int64_t>(id)];
                        }
                    },
                    100 + static_cast<std::size_t>(t) * 1000);
                EXPECT_EQ(split, expected_long);
            }
            std::uint64_t w1 = 0;
            std::uint64_t w2 = 0;
            EXPECT_EQ(positions(*m, text, w1, true), positions(walking, text, w2, true));
            EXPECT_EQ(w1, w2);
        }
    }
}

} // namespace
