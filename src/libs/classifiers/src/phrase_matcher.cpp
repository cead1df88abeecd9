/*
 * Finds which entries of a weighted phrase list occur in a text and adds up their weights. The
 * constructor puts the phrases into one automaton and builds tables that lead from its output
 * slots to phrase numbers and from those to entries. match() fetches the thread's scratch space,
 * collect() scans the text once and lists the entries whose phrases were all found, and one of two
 * methods sums their weights. The matching methods only read the tables; their counters live in
 * the scratch space.
 */
#include "classifiers/phrase_matcher.h"

#include "classifiers/tree_builder.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace adult::phrases {

namespace {

// Totals are kept in 64 bits and held at the bounds, then brought into the
// 32-bit result, so that a page full of one heavy phrase cannot wrap.
std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum overflows only when both operands have the same sign, so that of `b` tells which
        // bound was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::int64_t saturating_mul(std::uint64_t count, std::int32_t weight)
{
    std::int64_t product = 0;
    // A count beyond the signed range is held at its top first; a plain cast would turn it
    // negative.
    const std::int64_t c = count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(count);
    if (__builtin_mul_overflow(c, std::int64_t{weight}, &product)) {
        // The count is not negative, so the weight's sign decides the bound; a weight of 0 cannot
        // overflow.
        return weight > 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::numeric_limits<std::int64_t>::min();
    }
    return product;
}

std::int32_t to_weight(std::int64_t total)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Each phrase with blanks as "_", followed by ",".
void append_phrases(const element& entry, std::string& out)
{
    for (const auto& phrase : entry.phrases) {
        for (char c : phrase) {
            out += (c == ' ' || c == '\t' || c == '\r' || c == '\n') ? '_' : c;
        }
        out += ',';
    }
}

} // namespace

std::int64_t phrase_hash(std::string_view phrase)
{
    // Unsigned, so that long phrases wrap in a defined way. "a" gives 5381 * 33 + 97 = 177670.
    std::uint64_t h = 5381;
    for (char c : phrase) {
        // Through signed char, bytes from 0x80 up count as negative whether or not plain char is
        // signed, so the hash is the same on each platform.
        h = h * 33 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    }
    return static_cast<std::int64_t>(h);
}

matcher::matcher(const std::shared_ptr<iloader>& loader, cleaning::matching_mode mode) : mode_(mode)
{
    std::unique_ptr<utility::tree_node> root;
    std::unordered_map<std::int64_t, std::uint32_t> number_of_hash;
    for (;;) {
        // A new entry for each turn, because the loader appends to the phrases already there.
        hash_element entry;
        if (!loader->get_next(entry)) {
            break;
        }
        std::vector<std::uint32_t> numbers;
        for (const auto& phrase : entry.phrases) {
            const std::int64_t hash = phrase_hash(phrase);
            entry.hashes.push_back(hash);
            numbers.push_back(
                number_of_hash.try_emplace(hash, static_cast<std::uint32_t>(number_of_hash.size()))
                    .first->second);
            // Adding a phrase again finds the same node and id: nothing changes.
            utility::tree_builder::add_word(root, phrase, hash);
        }
        // Both lists grow together: index e means the same entry in each.
        entries_.push_back(std::move(entry));
        entry_phrases_.push_back(std::move(numbers));
    }
    utility::tree_builder::convert_to_automata(root.get());
    automaton_ = utility::tree_builder::convert_to_state_machine(root.get());
    // The tree was needed only to build the state machine; matching works on automaton_ alone.
    utility::tree_builder::delete_tree(root);

    const auto& lists = automaton_->output_lists();
    slot_phrases_.resize(lists.size());
    for (std::size_t slot = 0; slot < lists.size(); ++slot) {
        // A slot can stand for several phrases. Its ids are the hashes given to add_word(), turned
        // back here into the dense phrase numbers that index the counters.
        for (std::uint64_t id : lists[slot].second) {
            slot_phrases_[slot].push_back(number_of_hash.at(static_cast<std::int64_t>(id)));
        }
    }
    keyed_entries_.resize(number_of_hash.size());
    for (std::size_t e = 0; e < entry_phrases_.size(); ++e) {
        if (entry_phrases_[e].empty()) {
            // Only a foreign reader hands out such an entry; it matches every text.
            unconditional_.push_back(static_cast<std::uint32_t>(e));
        } else {
            // Filed under its first phrase only, so a scan tests the entry at most once: one with
            // phrases a and b is looked at when a was found.
            keyed_entries_[entry_phrases_[e].front()].push_back(static_cast<std::uint32_t>(e));
        }
    }
    slot_total_ = lists.size();
    phrase_total_ = number_of_hash.size();
}

// Matchers on the same thread share this object, so the reference holds good results only until
// the next match there. Buffers grow to the largest matcher and never shrink.
matcher::scratch& matcher::thread_scratch() const
{
    // Per thread instead of one set under a lock: matches of one list (one
    // policy's heuristics on every worker) run at once.
    thread_local scratch s;
    // Before any resizing, as it clears the counters of the last match, which may have been
    // another matcher's.
    s.reset();
    if (s.slot_count.size() < slot_total_) {
        s.slot_count.resize(slot_total_, 0);
        // The extra place is for collect(), which writes a slot before it knows whether that slot
        // is new: with each slot already touched, the write lands one past them.
        s.touched_slots.resize(slot_total_ + 1, 0);
    }
    if (s.phrase_count.size() < phrase_total_) {
        s.phrase_count.resize(phrase_total_, 0);
    }
    return s;
}

match_result matcher::match(const std::string& text)
{
    scratch& s = thread_scratch();
    match_result result =
        mode_ == cleaning::matching_mode::once ? match_once(text, s) : match_many_times(text, s);
    // Negative weights can outweigh the rest: 50 and -80 make -30, reported as 0 with no
    // description.
    if (result.weight < 0) {
        result.weight = 0;
        result.description.clear();
    }
    return result;
}

// Clears only what the last match touched, so the cost follows that match and not the size of the
// list.
void matcher::scratch::reset()
{
    for (std::size_t t = 0; t < touched_slot_count; ++t) {
        slot_count[touched_slots[t]] = 0;
    }
    touched_slot_count = 0;
    for (std::uint32_t phrase : touched_phrases) {
        phrase_count[phrase] = 0;
    }
    touched_phrases.clear();
    found.clear();
}

void matcher::collect(const std::string& text, scratch& s) const
{
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    // The visitor stays free of calls so that the scan keeps its states in
    // registers: `touched_slots` has room for every slot.
    std::uint32_t* const touched = s.touched_slots.data();
    std::uint64_t* const counts = s.slot_count.data();
    std::size_t touched_count = 0;
    automaton_->scan_any_order(begin, begin + text.size(), [&](std::size_t slot, std::uint64_t) {
        // Writes the slot each time but moves on only if its count was 0. Hits on slots 4, 4 and 7
        // write 4, then 4 again in the next place, then 7 over it, leaving 4 and 7.
        touched[touched_count] = static_cast<std::uint32_t>(slot);
        touched_count += counts[slot] == 0 ? 1 : 0;
        ++counts[slot];
    });
    // reset() needs this number to find the counters it has to clear.
    s.touched_slot_count = touched_count;
    for (std::size_t t = 0; t < s.touched_slot_count; ++t) {
        const std::uint32_t slot = s.touched_slots[t];
        for (std::uint32_t phrase : slot_phrases_[slot]) {
            // Tested before adding, so a phrase that several slots report is listed once.
            if (s.phrase_count[phrase] == 0) {
                s.touched_phrases.push_back(phrase);
            }
            s.phrase_count[phrase] += s.slot_count[slot];
        }
    }
    // Only entries keyed by a found phrase can match; test them in list order.
    for (std::uint32_t phrase : s.touched_phrases) {
        for (std::uint32_t e : keyed_entries_[phrase]) {
            const auto& numbers = entry_phrases_[e];
            if (std::all_of(numbers.begin(), numbers.end(),
                            [&](std::uint32_t p) { return s.phrase_count[p] > 0; })) {
                s.found.push_back(e);
            }
        }
    }
    s.found.insert(s.found.end(), unconditional_.begin(), unconditional_.end());
    // Phrases come up in the order of the scan; sorting brings back list order for the
    // description. No entry appears twice, as each is either under one phrase or unconditional.
    std::sort(s.found.begin(), s.found.end());
}

// An entry's weight counts once, however often its phrases occur.
match_result matcher::match_once(const std::string& text, scratch& s) const
{
    collect(text, s);
    std::int64_t total = 0;
    for (std::uint32_t e : s.found) {
        total = saturating_add(total, entries_[e].weight);
    }
    return {describe(s.found), to_weight(total)};
}

match_result matcher::match_many_times(const std::string& text, scratch& s) const
{
    collect(text, s);
    std::int64_t total = 0;
    for (std::uint32_t e : s.found) {
        // A combination counts as often as its rarest phrase was found.
        std::uint64_t times = entry_phrases_[e].empty() ? 1 : std::numeric_limits<std::uint64_t>::max();
        for (std::uint32_t p : entry_phrases_[e]) {
            // Starts from the largest value, so the first phrase always replaces it. If a occurs 3
            // times and b twice, an entry of both with weight 10 adds 2 * 10 = 20.
            times = std::min(times, s.phrase_count[p]);
        }
        total = saturating_add(total, saturating_mul(times, entries_[e].weight));
    }
    return {describe(s.found), to_weight(total)};
}

// Takes entry indexes as collect() sorted them; a phrase found twice in the text is still written
// once for its entry.
std::string matcher::describe(const std::vector<std::uint32_t>& matched) const
{
    std::string out;
    for (std::uint32_t e : matched) {
        append_phrases(entries_[e], out);
    }
    return out;
}

std::string matcher::to_string(const std::vector<hash_element>& list)
{
    std::string out;
    for (const auto& element : list) {
        append_phrases(element, out);
    }
    return out;
}

std::shared_ptr<imatcher> matcher_factory::get_matcher(const std::shared_ptr<iloader>& loader,
                                                       bool count_once)
{
    return std::make_shared<matcher>(loader, count_once ? cleaning::matching_mode::once
                                                        : cleaning::matching_mode::many_times);
}

} // namespace adult::phrases
