#pragma once
// Reads one ad-block list file into a window-hash index of its filters.
// Indexed filters are read back from the file and parsed the first time a
// request makes them a candidate.

#include "adblock/filter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zradb {

class ilogger {
public:
    virtual void warning(const std::string& message) = 0;

protected:
    ~ilogger() = default; // released through shared handles of the concrete type
};

// The parsed filter of an index entry, filled once on first use. Filling is
// atomic so entries can be loaded from several threads; the first filter
// stored wins and every reader sees that one.
class loaded_filter_slot {
public:
    loaded_filter_slot() = default;
    loaded_filter_slot(const loaded_filter_slot& other);
    loaded_filter_slot& operator=(const loaded_filter_slot& other);
    ~loaded_filter_slot();

    const filter* get() const { return value_.load(std::memory_order_acquire); }
    explicit operator bool() const { return get() != nullptr; }
    // Stores `f` unless a filter is there already; returns the stored one.
    const filter* set(std::unique_ptr<filter> f);

private:
    std::atomic<filter*> value_{nullptr};
};

struct filter_index {
    std::uint64_t hash = 0;
    std::int64_t position = 0;
    loaded_filter_slot loaded_filter;
    // The window the filter sets look the entry up by (lookup_window): one
    // more its address must contain. The entry still answers in the order
    // of its key.
    std::uint64_t lookup_hash = 0;
};

struct index_comparator {
    bool operator()(const filter_index& a, const filter_index& b) const { return a.hash < b.hash; }
};

class iloader {
public:
    virtual bool get_filter_indices(std::vector<filter_index>& block_indices,
                                    std::vector<filter_index>& exception_indices,
                                    std::vector<filter>& block_filters,
                                    std::vector<filter>& exception_filters) = 0;
    // Makes sure the entry holds its parsed filter. Safe to call from several
    // threads at once, also for the same entry.
    virtual bool get_filter_by(filter_index& entry) = 0;
    virtual std::string get_source_name() const = 0;
    virtual ~iloader() = default;
};

// Whether a list file's bytes can be a filter list: no NUL byte, and no more
// than half of its non-blank lines holding control characters or malformed
// UTF-8. Filters, comments and headers are printable text; a list replaced
// by random or binary data is not.
bool is_text_list(std::string_view content);

class loader_factory {
public:
    static std::shared_ptr<iloader> get_loader(const std::string& path, std::shared_ptr<ilogger> logger);
};

} // namespace zradb
