/*
 * Looks up a domain and its parent domains in a file mapped into memory or in an image already
 * held there. A connection owns the bytes, the factory has them checked, database lays a table of
 * buckets over the index, and engine tries the full name and then ever shorter suffixes until one
 * has a nonzero mask. The index must be sorted by unsigned hash, because both the buckets and the
 * binary search depend on it.
 */
#include "engines/dat_engine.h"

#include "engines/dat_checker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace categories::dat {

namespace {

[[noreturn]] void throw_errno()
{
    throw std::runtime_error(std::system_category().message(errno));
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls `label(view)` for every label of `domain`, trimmed, empty ones left out.
template <typename F>
void for_each_label(std::string_view domain, F&& label)
{
    std::size_t pos = 0;
    // The bound is inclusive so that a position at the very end is still handled; the step past
    // the dot then ends the loop. " mail ..example.com" yields "mail", "example" and "com".
    while (pos <= domain.size()) {
        std::size_t dot = domain.find('.', pos);
        if (dot == std::string_view::npos) {
            dot = domain.size();
        }
        std::size_t b = pos;
        std::size_t e = dot;
        while (b < e && is_blank(domain[b])) {
            ++b;
        }
        while (e > b && is_blank(domain[e - 1])) {
            --e;
        }
        if (e > b) {
            label(domain.substr(b, e - b));
        }
        pos = dot + 1;
    }
}

// Equal over `n` bytes, where a zero byte met on both sides ends the comparison.
bool same_name(const unsigned char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != static_cast<unsigned char>(b[i])) {
            return false;
        }
        if (a[i] == 0) {
            return true;
        }
    }
    return true;
}

} // namespace

// Held through a shared_ptr, so the descriptor is closed once, when the last owner goes. The value
// -1 stands for nothing opened.
struct connection::file {
    int fd = -1;
    ~file()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// MAP_FAILED stands for no mapping, so the connection of an empty file has nothing to unmap.
struct connection::mapping {
    void* address = MAP_FAILED;
    std::size_t length = 0;
    ~mapping()
    {
        if (address != MAP_FAILED) {
            ::munmap(address, length);
        }
    }
};

connection::connection(std::string path) : path_(std::move(path))
{
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        throw std::runtime_error("the " + path_ + " file does not exist or is not accessible");
    }
    file_ = std::make_shared<file>();
    file_->fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // Members that are already built are destroyed when the constructor throws, so the errors
    // after this point close the descriptor too.
    if (file_->fd < 0) {
        throw_errno();
    }
    // The size is taken again from the open descriptor, so it belongs to the file being mapped
    // even if the path was replaced after the first call.
    if (::fstat(file_->fd, &st) != 0) {
        throw_errno();
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    mapping_ = std::make_shared<mapping>();
    if (size_ == 0) {
        // Nothing to map; the header check refuses the empty file by its size.
        static const unsigned char empty = 0;
        address_ = &empty;
        return;
    }
    mapping_->address = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file_->fd, 0);
    if (mapping_->address == MAP_FAILED) {
        throw_errno();
    }
    mapping_->length = size_;
    address_ = static_cast<const unsigned char*>(mapping_->address);
}

// address_ is read from memory_ and not from the moved parameter, so memory_ must be declared
// before it.
connection::connection(std::string name, std::shared_ptr<const unsigned char[]> bytes, std::uint64_t size)
    : path_(std::move(name)), memory_(std::move(bytes)), address_(memory_.get()), size_(size)
{
}

// The pointers come from connection_, as conn has been moved from. This needs connection_ declared
// first and index_begin_ before index_end_. The header must have passed the checker, since its
// offsets are used as they are.
database::database(connection conn, const header& h)
    : connection_(std::move(conn)), index_begin_(connection_.address() + h.index_offset),
      index_end_(index_begin_ + h.index_size), data_begin_(connection_.address() + h.data_offset),
      data_size_(h.data_size), mapping_end_(connection_.address() + connection_.size())
{
    const std::uint64_t count = h.index_size / index_entry_size;
    // A small index is searched whole, and a count of 2^32 or more would not fit the 32-bit entry
    // numbers of the table. An empty buckets_ tells bucket() to return the full index.
    if (count < 64 || count >= std::uint64_t{1} << 32) {
        return;
    }
    // About two entries per bucket (measured as fast as one, at half the
    // memory), up to 2^22 buckets: at most 32 MiB beside the mapping.
    bucket_bits_ = 1;
    // With 1000 entries the loop stops at 9 bits, because 2 << 9 = 1024 is no longer below the
    // count: 512 buckets of about two entries.
    while (bucket_bits_ < 22 && (std::uint64_t{2} << bucket_bits_) < count) {
        ++bucket_bits_;
    }
    const std::size_t bucket_count = std::size_t{1} << bucket_bits_;
    // A bucket ends where the next one starts, so one extra element closes the last bucket.
    // Buckets beyond the highest hash keep the start value count and are therefore empty.
    buckets_.assign(bucket_count + 1, bucket_head{static_cast<std::uint32_t>(count), 0});
    std::size_t next = 0; // first bucket not yet given a start
    const unsigned char* entry = index_begin_;
    for (std::uint32_t i = 0; i < count && next < bucket_count; ++i, entry += index_entry_size) {
        const std::uint64_t hash = read_hash(entry);
        // The top bits of the hash pick the bucket, which keeps the buckets in index order. At
        // least one bit is in use, so the shift stays below 64.
        const std::size_t b = static_cast<std::size_t>(hash >> (64 - bucket_bits_));
        // Skipped buckets get the same start as the next filled one and so have no entries. If
        // three entries fall into buckets 0, 0 and 3, the starts are 0, 2, 2, 2, and bucket 1 is
        // the empty range from 2 to 2.
        while (next <= b) {
            buckets_[next++] = {i, static_cast<std::uint32_t>(hash)};
        }
    }
}

void database::prefetch_bucket(std::uint64_t hash) const
{
    if (!buckets_.empty()) {
        __builtin_prefetch(&buckets_[static_cast<std::size_t>(hash >> (64 - bucket_bits_))]);
    }
}

std::pair<const unsigned char*, const unsigned char*> database::bucket(std::uint64_t hash) const
{
    if (buckets_.empty()) {
        return {index_begin_, index_end_};
    }
    const std::size_t b = static_cast<std::size_t>(hash >> (64 - bucket_bits_));
    const std::uint32_t first = buckets_[b].first;
    const std::uint32_t last = std::max(first, buckets_[b + 1].first);
    // A lone entry whose low 32 hash bits differ cannot match, so it is ruled out from the table
    // without touching the index. Equal tags prove nothing yet; lookup still compares the full
    // hash.
    if (last - first == 1 && buckets_[b].tag != static_cast<std::uint32_t>(hash)) {
        return {index_begin_, index_begin_};
    }
    return {index_begin_ + std::uint64_t{first} * index_entry_size,
            index_begin_ + std::uint64_t{last} * index_entry_size};
}

engine::engine(std::shared_ptr<const database> db) : db_(std::move(db)) {}

std::vector<std::string> engine::split_domain_name(const std::string& domain) const
{
    std::vector<std::string> labels;
    for_each_label(domain, [&](std::string_view label) { labels.emplace_back(label); });
    return labels;
}

bool engine::lookup(std::string_view candidate, std::uint64_t hash, answer& out) const
{
    auto [first, last] = db_->bucket(hash);
    std::size_t count = static_cast<std::size_t>(last - first) / index_entry_size;
    // Lower bound of `hash` over the unsigned hash order.
    while (count > 0) {
        const std::size_t half = count / 2;
        const unsigned char* mid = first + half * index_entry_size;
        if (read_hash(mid) < hash) {
            first = mid + index_entry_size;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    const std::uint64_t data_size = db_->data_size();
    // Entries of one hash are adjacent and share a bucket.
    for (const unsigned char* p = first; p != last && read_hash(p) == hash; p += index_entry_size) {
        const index e = read_index(p);
        // An equal hash is no proof of an equal name, so the length and the bytes must agree as
        // well.
        if (e.length != candidate.size()) {
            continue;
        }
        // An entry whose name lies outside the name area is never matched.
        if (e.offset > data_size || e.length > data_size - e.offset) {
            continue;
        }
        if (!same_name(db_->data_begin() + e.offset, candidate.data(), candidate.size())) {
            continue;
        }
        // A matching entry with an empty mask counts as no answer, so analyze() goes on to the
        // parent domain.
        if (e.mask == 0) {
            return false;
        }
        out = answer{1, e.hash, e.mask};
        return true;
    }
    return false;
}

answer engine::analyze(const std::string& domain) const
{
    if (domain.empty()) {
        return {};
    }
    // The labels joined by single dots; candidates are its suffixes at label starts.
    constexpr std::size_t inline_size = 256;
    std::array<char, inline_size> inline_name;
    // Each label needs a character and all but the last a dot, so 255 characters hold at most 128
    // labels; the array has room for 129. The heap version follows the same rule for longer input.
    std::array<std::size_t, inline_size / 2 + 1> inline_starts;
    std::string heap_name;
    std::vector<std::size_t> heap_starts;
    char* name = inline_name.data();
    std::size_t* starts = inline_starts.data();
    if (domain.size() >= inline_size) {
        heap_name.resize(domain.size());
        heap_starts.resize(domain.size() / 2 + 1);
        name = heap_name.data();
        starts = heap_starts.data();
    }
    std::size_t length = 0;
    std::size_t labels = 0;
    for_each_label(domain, [&](std::string_view label) {
        if (labels > 0) {
            name[length++] = '.';
        }
        starts[labels++] = length;
        std::memcpy(name + length, label.data(), label.size());
        length += label.size();
    });
    // A single label is not looked up at all, although the last label of a longer name is.
    if (labels < 2) {
        return {};
    }
    // The candidates' index ranges are loaded side by side before they are
    // searched in order: a lookup then waits about once for memory, not once
    // per candidate.
    constexpr std::size_t ahead = 16;
    std::array<std::uint64_t, ahead> hashes;
    const std::size_t prefetched = std::min(labels, ahead);
    for (std::size_t i = 0; i < prefetched; ++i) {
        hashes[i] = name_hash(std::string_view(name + starts[i], length - starts[i]));
        db_->prefetch_bucket(hashes[i]);
    }
    // This reads the bucket heads requested by the first loop and in turn requests the index
    // entries they point to.
    for (std::size_t i = 0; i < prefetched; ++i) {
        __builtin_prefetch(db_->bucket(hashes[i]).first);
    }
    answer result;
    for (std::size_t i = 0; i < labels; ++i) {
        const std::string_view candidate(name + starts[i], length - starts[i]);
        // An index below ahead is also below labels here, so hashes[i] has been filled; later
        // candidates are hashed only when reached. The first hit ends the search, so the longest
        // listed suffix wins.
        if (lookup(candidate, i < ahead ? hashes[i] : name_hash(candidate), result)) {
            return result;
        }
    }
    return {};
}

std::shared_ptr<iengine> factory::get_engine(const std::string& path, bool validate)
{
    return get_engine(connection(path), validate);
}

std::shared_ptr<iengine> factory::get_engine(connection conn, bool validate)
{
    // The check must come first, because read_header and database take the bytes and offsets as
    // given.
    checker::check_db(conn.address(), conn.size(), validate);
    // The header is read while conn still holds the address; the next statement moves it away.
    const header h = read_header(conn.address());
    auto db = std::make_shared<const database>(std::move(conn), h);
    return std::make_shared<engine>(std::move(db));
}

} // namespace categories::dat
