/*
 * Runs a prebuilt state machine over a byte range and collects what it reports in one of three
 * shapes: counters per id, a set of ids, or a number of finds per id. The machine reports a slot,
 * and the output list at that slot can hold several ids, so one hit may stand for several words.
 */
#include "classifiers/strings_finder.h"

namespace utility {

namespace {

const unsigned char* bytes(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

} // namespace

void strings_finder::find_words(const carasic_state_machine& machine, const char* begin, const char* end,
                                positions_map& positions, std::uint64_t& words)
{
    words = 0;
    const auto& lists = machine.output_lists();
    // The return value of the scan becomes words. Finds are appended to positions, which is not
    // cleared first.
    words = machine.scan<true, false>(bytes(begin), bytes(end), [&](std::size_t slot, std::uint64_t counter) {
        for (std::uint64_t id : lists[slot].second) {
            positions[static_cast<std::int64_t>(id)].push_back(static_cast<std::int32_t>(counter));
        }
    });
}

void strings_finder::find_exact_words(const carasic_state_machine& machine, const char* begin,
                                      const char* end, positions_map& positions, std::uint64_t& words)
{
    words = 0;
    const auto& lists = machine.output_lists();
    // The second flag is the one that classifier::classify sets when delimiters are to be checked.
    words = machine.scan<true, true>(bytes(begin), bytes(end), [&](std::size_t slot, std::uint64_t counter) {
        for (std::uint64_t id : lists[slot].second) {
            positions[static_cast<std::int64_t>(id)].push_back(static_cast<std::int32_t>(counter));
        }
    });
}

void strings_finder::find_words(const carasic_state_machine& machine, const char* begin, const char* end,
                                std::set<std::int64_t>& ids)
{
    const auto& lists = machine.output_lists();
    // A set does not depend on the order of finds, so the unordered scan is enough and its counter
    // is ignored.
    machine.scan_any_order(bytes(begin), bytes(end), [&](std::size_t slot, std::uint64_t) {
        for (std::uint64_t id : lists[slot].second) {
            ids.insert(static_cast<std::int64_t>(id));
        }
    });
}

void strings_finder::find_words(const carasic_state_machine& machine, const char* begin, const char* end,
                                counts_map& counts)
{
    const auto& lists = machine.output_lists();
    machine.scan_any_order(bytes(begin), bytes(end), [&](std::size_t slot, std::uint64_t) {
        for (std::uint64_t id : lists[slot].second) {
            // Adds to what the caller's map already holds, so several texts can be counted into
            // one map.
            ++counts[static_cast<std::int64_t>(id)];
        }
    });
}

} // namespace utility
