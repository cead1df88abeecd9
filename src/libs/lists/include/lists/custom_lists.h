#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Custom domain lists: one folder per category holding a text file "domains",
// one name per line. The lists stay on disk; memory holds only a sorted index
// of line hashes and offsets, and a hit is confirmed by reading the line again.
namespace fast_search {

// Longest piece of a line that is read at once; longer lines are split.
inline constexpr std::size_t max_line = 1023;

struct HashToPosition {
    std::uint32_t hash;
    std::uint64_t position; // byte offset of the line's start
};

struct LessUsingHash {
    bool operator()(const HashToPosition& a, const HashToPosition& b) const { return a.hash < b.hash; }
};

// The text up to its first CR, LF or zero byte.
std::string_view strip(std::string_view text);

class search_index {
public:
    // `fd` is an open, readable descriptor of the list file; not owned.
    explicit search_index(int fd) : fd_(fd) {}

    void add(std::string_view line, std::uint64_t position);
    // Sorts the entries; call once, after the last add.
    void prepare();
    // Whether a line equal to `name` is in the file. Reads with pread, so
    // concurrent calls need no lock.
    bool find(std::string_view name) const;

    static std::uint32_t get_hash(std::string_view text);
    std::size_t size() const { return entries_.size(); }

private:
    int fd_;
    std::vector<HashToPosition> entries_;
    // Where the entries whose hashes share their top `bucket_bits_` bits
    // begin, so a lookup searches a run of a few entries.
    std::vector<std::size_t> bucket_start_;
    int bucket_bits_ = 0;
};

} // namespace fast_search

namespace domains::txt {

struct result {
    std::string category; // empty when nothing matched
    std::string domain;   // the candidate that matched

    friend bool operator==(const result&, const result&) = default;
};

struct verdict {
    std::uint32_t found = 0;
    std::uint64_t word = 0; // always 0
    txt::result result;

    friend bool operator==(const verdict&, const verdict&) = default;
};

// One list: its open file and its index. The file stays open, and must not
// change, while the record lives.
class engine_domains {
public:
    engine_domains(const std::string& folder);
    ~engine_domains();
    engine_domains(const engine_domains&) = delete;
    engine_domains& operator=(const engine_domains&) = delete;

    const std::string& category() const { return category_; }
    const std::string& path() const { return path_; }
    const fast_search::search_index& index() const { return *index_; }

private:
    std::string path_;
    std::string category_;
    int fd_ = -1;
    std::shared_ptr<fast_search::search_index> index_;
};

class iengine {
public:
    virtual ~iengine() = default;
    // Never throws. Safe to call from many threads at once.
    virtual result analyze(const std::string& name) const = 0;
};

class engine final : public iengine {
public:
    // Folders are loaded in ascending byte order of their paths; a folder
    // that does not exist is skipped.
    explicit engine(const std::set<std::string>& folders);

    result analyze(const std::string& name) const override;

    // The name itself, then each parent that still holds a dot.
    static std::vector<std::string_view> parse(std::string_view name);

private:
    std::vector<std::shared_ptr<engine_domains>> lists_;
};

class ikernel {
public:
    virtual ~ikernel() = default;
    virtual verdict analyze(const std::string& name) const = 0;
};

// A count that many threads add to at once: each thread adds in a cache line
// of its own (one of a few, by thread), a read sums them. A single shared
// counter would bounce its line between the workers on every request.
class spread_count {
public:
    void add() const noexcept;
    std::uint64_t read() const noexcept;

private:
    struct alignas(64) slot {
        mutable std::atomic<std::uint64_t> value{0};
    };
    std::array<slot, 16> slots_;
};

// Lowers the name's ASCII capitals, asks the engine and counts requests and
// hits. The engine is immutable and reads with pread, so the kernel needs no
// lock; the counters are atomic.
class kernel final : public ikernel {
public:
    explicit kernel(std::shared_ptr<iengine> engine) : engine_(std::move(engine)) {}

    verdict analyze(const std::string& name) const override;
    // (requests, hits); hits never exceeds requests.
    std::pair<std::uint64_t, std::uint64_t> get_statistics() const;
    bool adjust_verdict(const result& r) const;

private:
    spread_count requests_;
    spread_count hits_;
    std::shared_ptr<iengine> engine_;
};

struct factory {
    static std::shared_ptr<iengine> get_engine(const std::set<std::string>& folders);
};

struct kernel_factory {
    static std::shared_ptr<ikernel> get_kernel(const std::set<std::string>& folders);
};

} // namespace domains::txt
