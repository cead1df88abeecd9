#pragma once
// The filters of one kind (blocking or exception) of one list file, and the
// question whether one of them matches a request.

#include "adblock/filter.h"
#include "adblock/item.h"
#include "adblock/loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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
    // A run of equal keys in indices_.
    struct bucket {
        std::uint64_t key = 0;
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };
    // An entry of a long run, filed under its key and its check window.
    struct check_slot {
        std::uint64_t key = 0;
        std::uint64_t check = 0;
        std::uint32_t entry = 0;
        bool used = false;
    };

    void build_index_table();
    void build_unindexed_table();
    const bucket* find_bucket(std::uint64_t key, std::uint64_t mixed) const;
    bool match_at(const item& it, const filter& f, std::string_view address, bool line_breaks) const;
    bool match_pattern(const filter& f, std::string_view address, bool line_breaks) const;

    std::vector<filter_index> indices_;
    std::vector<filter> filters_;
    std::shared_ptr<iloader> list_loader_;

    // Hash table over the runs of equal keys in indices_, with a bit map in
    // front so that most windows of an address cost one bit test.
    std::vector<bucket> table_;
    std::uint64_t table_mask_ = 0;
    std::vector<std::uint64_t> index_bits_;
    // Per entry of indices_, the mixed hash of its check window: the
    // address's own window mask answers most entries without the entry.
    std::vector<std::uint64_t> check_mixes_;
    // Runs longer than long_run are searched through their check windows.
    static constexpr std::uint32_t long_run = 8;
    std::vector<check_slot> checks_;
    std::uint64_t checks_mask_ = 0;
    std::vector<std::uint64_t> check_bits_;

    // The unindexed filters by one 4-byte piece of text each must contain;
    // filters without such a piece are always candidates. Candidates are
    // tried in list order, so the answer is that of trying all in order.
    std::vector<std::uint64_t> gram_bits_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> gram_lists_;
    std::vector<std::uint32_t> always_;
};

} // namespace zradb
