/*
 * Scores data and a file name against stored signatures and returns the ids whose score reaches a
 * threshold. Binary signatures are filed by the first byte of their first pattern, or in a
 * separate list when that pattern starts past offset 0. Textual ones are kept per id, and their
 * words share one slot table, so a single pass over the data serves all signatures. Adding changes
 * the tables that the const analysis methods read, so it must not overlap with a running analysis.
 */
#include "engines/content_analyzers.h"

#include <array>
#include <stdexcept>

namespace vq::content {

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The lower-cased extension of a file name, or "" when it has none.
std::string extension_of(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    // The last dot decides: "a.tar.GZ" gives "gz". A name that ends in a dot gives an empty
    // extension, which the callers treat like none.
    std::string ext(file_name.substr(dot + 1));
    for (auto& c : ext)
        c = lower(c);
    return ext;
}

// Words and characters together reach at most 60, so a textual signature can pass 50 without its
// extension, while an extension match (40) needs 10 more points from the other two.
constexpr std::uint32_t word_cap = 30;
constexpr std::uint32_t character_cap = 30;
constexpr std::uint32_t text_extension_score = 40;
constexpr std::uint32_t pattern_extension_bonus = 25;
constexpr std::uint32_t all_patterns_score = 75;
constexpr std::uint32_t candidate_threshold = 50;

} // namespace

bool base_analyzer::analyze_extensions(const std::vector<std::string>& extensions,
                                       std::string_view file_name) const
{
    const auto ext = extension_of(file_name);
    if (ext.empty())
        return false;
    // Only the file's extension was folded to lower case, so a stored extension has to be lower
    // case already to match.
    for (const auto& e : extensions)
        if (e == ext)
            return true;
    return false;
}

void binary_analyzer::add(element e)
{
    // The element needs at least one pattern, and a pattern at offset 0 needs at least one byte,
    // since front() is called on both without a test.
    if (e.patterns.front().offset != 0)
        at_offset.push_back(std::move(e));
    else
        by_first_byte[static_cast<unsigned char>(e.patterns.front().bytes.front())].push_back(std::move(e));
}

const std::vector<element>& binary_analyzer::list_for(unsigned char first_byte) const
{
    const auto it = by_first_byte.find(first_byte);
    // The signatures with a later first pattern are returned only when no list exists for this
    // byte; the two lists are not merged.
    return it != by_first_byte.end() ? it->second : at_offset;
}

candidates binary_analyzer::analyze_list(const std::vector<element>& elements, std::string_view file_name,
                                         std::string_view head) const
{
    candidates out;
    const std::uint64_t length = head.size();
    for (const auto& e : elements) {
        const std::uint32_t bonus = (!e.extensions.empty() && analyze_extensions(e.extensions, file_name))
                                        ? pattern_extension_bonus
                                        : 0;
        // A pattern that lies outside the head is neither a match nor a failure, yet it still
        // counts in the total. With one of two patterns matched the score is 75 * 0.5, cut to 37:
        // too low alone, but 62 with the extension bonus.
        std::uint32_t matched = 0;
        bool first_failed = false;
        for (std::size_t i = 0; i < e.patterns.size(); ++i) {
            const auto& p = e.patterns[i];
            // A pattern is tested only when it lies wholly inside the head;
            // written as a subtraction so a huge offset cannot wrap.
            const bool tested = p.offset < length && p.bytes.size() <= length - p.offset;
            if (!tested)
                continue;
            if (head.compare(p.offset, p.bytes.size(), p.bytes) == 0) {
                ++matched;
            } else if (i == 0) {
                // Only the first pattern is mandatory. Its mismatch leaves at most the bonus of
                // 25, which is below the threshold, so the element drops out. A later mismatch
                // just lowers the share.
                first_failed = true;
                break;
            }
        }
        std::uint32_t score = bonus;
        if (!first_failed) {
            const auto total = e.patterns.size();
            if (matched == total)
                score += all_patterns_score;
            else
                score +=
                    static_cast<std::uint32_t>(static_cast<float>(all_patterns_score) *
                                               (static_cast<float>(matched) / static_cast<float>(total)));
        }
        if (score >= candidate_threshold)
            out.emplace_back(e.id, score);
    }
    return out;
}

void textual_analyzer::add(const element& e)
{
    signature s;
    for (const auto& entry : e.strings) {
        if (entry.size() == 1)
            s.characters.insert(entry[0]);
        else if (entry.size() > 1)
            s.words.push_back(entry);
    }
    s.extensions = e.extensions;
    const auto [at, inserted] = signatures.emplace(e.id, std::move(s));
    // A repeated id is refused before its words get slots, so the slot table stays as it was.
    if (!inserted)
        throw std::runtime_error("textual_analyzer: can not insert into the internal map");
    for (const auto& w : at->second.words) {
        // A word that is already known keeps its slot, because emplace does not overwrite. Slot
        // numbers therefore stay dense and below word_slots_.size(), which is the size
        // analyze_impl gives to found_word.
        word_slots_.emplace(w, word_slots_.size());
        longest_word_ = std::max(longest_word_, w.size());
    }
}

candidates textual_analyzer::analyze_impl(std::string_view file_name, std::string_view data) const
{
    std::vector<bool> found_word(word_slots_.size());
    std::string scratch;
    if (!word_slots_.empty())
        splitter::for_each_word(data, longest_word_, scratch, [&](const std::string& w) {
            const auto it = word_slots_.find(w);
            if (it != word_slots_.end())
                found_word[it->second] = true;
        });
    // One pass over the data answers "does it hold this character" for every
    // signature at once.
    std::array<bool, 256> present{};
    // Reading the bytes as unsigned keeps values from 0x80 up as indexes 128 to 255 instead of
    // negative ones.
    for (const unsigned char c : data)
        present[c] = true;
    const auto ext = extension_of(file_name);

    candidates out;
    for (const auto& [id, s] : signatures) {
        std::uint32_t word_score = 0;
        if (!s.words.empty()) {
            std::size_t found = 0;
            // at() finds each word here because add() registered all words of the signature.
            for (const auto& w : s.words)
                found += found_word[word_slots_.at(w)] ? 1 : 0;
            word_score = static_cast<std::uint32_t>(
                100.0 * (static_cast<double>(found) / static_cast<double>(s.words.size())));
            // One word of four gives 25 and stays; one of three gives 33 and is cut to 30.
            word_score = std::min(word_score, word_cap);
        }
        std::uint32_t character_score = 0;
        if (!s.characters.empty()) {
            std::size_t found = 0;
            for (const char c : s.characters)
                found += present[static_cast<unsigned char>(c)] ? 1 : 0;
            character_score = static_cast<std::uint32_t>(
                100.0 * (static_cast<double>(found) / static_cast<double>(s.characters.size())));
            character_score = std::min(character_score, character_cap);
        }
        std::uint32_t extension_score = 0;
        if (!ext.empty())
            for (const auto& e : s.extensions)
                if (e == ext) {
                    extension_score = text_extension_score;
                    break;
                }
        const auto sum = word_score + character_score + extension_score;
        if (sum >= candidate_threshold)
            out.emplace_back(id, sum);
    }
    return out;
}

void splitter::split_into_tree(std::string_view text, std::set<std::string>& words)
{
    std::string scratch;
    // The text's own length is passed where analyze_impl passes its longest known word, as no word
    // of the text can be longer. The set drops repeated words.
    for_each_word(text, text.size(), scratch, [&](const std::string& w) { words.insert(w); });
}

} // namespace vq::content
