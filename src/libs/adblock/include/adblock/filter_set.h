#pragma once
// The filters of one kind (blocking or exception) of one list file, and the
// question whether one of them matches a request.

#include "adblock/filter.h"
#include "adblock/item.h"
#include "adblock/loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zradb {

inline bool compare_indice(const filter_index& first, const filter_index& second)
{
    return first.hash < second.hash;
}

// After the two add calls the set is searched without a lock: the only state
// that changes later is filled atomically (loaded filters, compiled
// expressions), and the loader reads its file by offset.
class filter_set {
public:
    explicit filter_set(std::shared_ptr<iloader> list_loader);

    void add(const std::vector<filter_index>& indices);
    void add(const std::vector<filter>& filters);

    // True when a filter matches; then the outputs hold the list's source
    // name and the filter's text. On false they are left as they were.
    bool contains(const item& it, std::string& source_name, std::string& filter_text);
    bool match_filter(const item& it, const filter& f) const;

private:
    // Where a run of entries with one lookup window starts in by_lookup_,
    // under a tag of that window (0: a free slot). Every run whose tag
    // matches is searched: a tag two windows share adds candidates and never
    // loses one.
    struct bucket {
        std::uint32_t tag = 0;
        std::uint32_t begin = 0;
    };
    // Marks the last entry of a run in by_lookup_.
    static constexpr std::uint32_t run_end = 0x80000000u;
    // The unindexed filters holding one 4-byte piece, in gram_ids_.
    struct gram_bucket {
        std::uint32_t gram = 0;
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };

    void build_index_table();
    void build_unindexed_table();
    bool match_at(const item& it, const filter& f, std::string_view address, bool line_breaks) const;
    bool match_pattern(const filter& f, std::string_view address, bool line_breaks) const;

    std::vector<filter_index> indices_;
    std::vector<filter> filters_;
    std::shared_ptr<iloader> list_loader_;

    // The entries of indices_ by lookup window (in index order within one
    // window), and a hash table over the runs with a bit map in front, so
    // that most windows of an address cost one bit test. Entries are still
    // tried in the order of their key's first place in the address, then
    // in index order: the answer is that of searching by key.
    std::vector<std::uint32_t> by_lookup_;
    std::vector<bucket> table_;
    std::uint64_t table_mask_ = 0;
    std::vector<std::uint64_t> index_bits_;

    // The unindexed filters by one 4-byte piece of text each must contain;
    // filters without such a piece are always candidates. Candidates are
    // tried in list order, so the answer is that of trying all in order.
    std::vector<std::uint64_t> gram_bits_;
    std::vector<gram_bucket> gram_table_;
    std::uint64_t gram_mask_ = 0;
    std::vector<std::uint32_t> gram_ids_;
    std::vector<std::uint32_t> always_;
};

} // namespace zradb
