#include "lists/hashed_list.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <mbedtls/sha256.h>
#include <optional>
#include <stdexcept>

namespace blacklist {

namespace {

const char* const bad_magic = "Invalid magic file format";
const char* const bad_length = "Invalid file format length";

template <typename T>
T read_le(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        v = (v << 8) | p[i];
    }
    return static_cast<T>(v);
}

bool read_exactly(std::istream& in, void* into, std::size_t size)
{
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

// Bytes from the current position to the end, or -1 when the stream cannot tell.
std::int64_t remaining_bytes(std::istream& in)
{
    const auto here = in.tellg();
    if (here < 0) {
        return -1;
    }
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(here);
    if (end < 0 || !in) {
        in.clear();
        in.seekg(here);
        return -1;
    }
    return static_cast<std::int64_t>(end - here);
}

// Owns one running SHA-256 computation.
class sha256 {
public:
    sha256() { mbedtls_sha256_init(&ctx_); }
    ~sha256() { mbedtls_sha256_free(&ctx_); }
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    mbedtls_sha256_context* get() { return &ctx_; }

private:
    mbedtls_sha256_context ctx_;
};

} // namespace

bool less::operator()(const blacklist_element& a, const blacklist_element& b) const
{
    return std::memcmp(a.data(), b.data(), digest_size) < 0;
}

std::string to_hex(const blacklist_element& digest)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(digest_size * 2);
    for (unsigned char b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

loader::loader(std::vector<source> sources) : sources_(std::move(sources)) {}

bool loader::wrong_url_length(std::int64_t length)
{
    return length < 1 || length > max_url_length;
}

void loader::get_hashes(std::vector<blacklist_element>& out)
{
    if (used_) {
        throw std::logic_error("blacklist::loader::get_hashes - the files have been read already");
    }
    used_ = true;
    out.clear();

    // First every header and length block, so that a bad header anywhere is
    // reported before any digest is read.
    std::vector<std::int32_t> counts;
    std::int64_t total = 0;
    for (auto& src : sources_) {
        std::istream& in = *src.stream;
        std::int64_t left = remaining_bytes(in);
        if (left < 0) {
            // Without a size no claimed count can be checked before allocating.
            throw std::runtime_error("blacklist::loader - cannot take the size of " + src.name);
        }
        unsigned char head[header_size];
        if (!read_exactly(in, head, header_size) ||
            std::memcmp(head + magic_offset, magic, sizeof magic) != 0 ||
            read_le<std::uint64_t>(head + format_offset) != format_number) {
            throw std::runtime_error(bad_magic);
        }
        left -= static_cast<std::int64_t>(header_size);

        const auto length_count = read_le<std::int64_t>(head + length_count_offset);
        if (length_count > 0) {
            // A count that the file cannot hold is refused before anything is allocated.
            if (length_count > left / 4) {
                throw std::runtime_error(bad_length);
            }
            std::vector<unsigned char> block(static_cast<std::size_t>(length_count) * 4);
            if (!read_exactly(in, block.data(), block.size())) {
                throw std::runtime_error(bad_length);
            }
            for (std::size_t i = 0; i < block.size(); i += 4) {
                const auto length = read_le<std::int32_t>(block.data() + i);
                if (wrong_url_length(length)) {
                    throw std::runtime_error(bad_length);
                }
                lengths_.insert(length);
            }
            left -= length_count * 4;
        }

        const auto count = read_le<std::int32_t>(head + digest_count_offset);
        if (count < 0) {
            throw std::length_error("blacklist::loader - negative digest count in " + src.name);
        }
        if (count > left / static_cast<std::int64_t>(digest_size)) {
            throw std::runtime_error("blacklist::loader - " + src.name + " claims " + std::to_string(count) +
                                     " digests, more than its size can hold");
        }
        total += count;
        if (total > std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("blacklist::loader - more digests than one list can hold");
        }
        counts.push_back(count);
    }
    out.reserve(static_cast<std::size_t>(total));

    for (std::size_t f = 0; f < sources_.size(); ++f) {
        std::istream& in = *sources_[f].stream;
        const auto middle = static_cast<std::ptrdiff_t>(out.size());
        out.resize(out.size() + static_cast<std::size_t>(counts[f]));
        if (counts[f] > 0 &&
            !read_exactly(in, out.data() + middle, static_cast<std::size_t>(counts[f]) * digest_size)) {
            throw std::runtime_error(bad_magic);
        }
        char trailer[sizeof magic];
        if (!read_exactly(in, trailer, sizeof trailer) || std::memcmp(trailer, magic, sizeof magic) != 0) {
            throw std::runtime_error(bad_magic);
        }
        // Lookups are binary searches: a file out of order would silently
        // miss listed URLs, so it is refused.
        const auto first = out.begin() + middle;
        if (std::adjacent_find(first, out.end(), [](const auto& a, const auto& b) { return less{}(b, a); }) !=
            out.end()) {
            throw std::runtime_error("blacklist::loader - digests of " + sources_[f].name +
                                     " are not in ascending order");
        }
        std::inplace_merge(out.begin(), first, out.end(), less{});
    }

    if (out.empty()) {
        throw std::runtime_error("Black list cannot be empty");
    }
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void loader::get_lengths(std::set<std::int32_t>& out) const
{
    out = lengths_;
}

std::shared_ptr<iloader> loader_factory::get_loader(const std::set<std::string>& paths)
{
    std::vector<source> sources;
    for (const auto& path : paths) {
        auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
        if (!file->is_open()) {
            throw std::runtime_error("blacklist loader can not file " + path);
        }
        sources.push_back({path, std::move(file)});
    }
    return std::make_shared<loader>(std::move(sources));
}

engine_blacklist::engine_blacklist(iloader& source)
{
    source.get_hashes(digests_);
    std::set<std::int32_t> lengths;
    source.get_lengths(lengths);
    lengths_.assign(lengths.begin(), lengths.end());

    // About one digest per bucket, at most 2^16 buckets: a small list keeps
    // a table that stays in cache instead of 256 KiB read at random.
    while (prefix_bits_ < 16 && (std::size_t{1} << prefix_bits_) < digests_.size()) {
        ++prefix_bits_;
    }
    first_of_prefix_.assign((std::size_t{1} << prefix_bits_) + 1, 0);
    for (const auto& d : digests_) {
        ++first_of_prefix_[bucket_of(d) + 1];
    }
    for (std::size_t i = 1; i < first_of_prefix_.size(); ++i) {
        first_of_prefix_[i] += first_of_prefix_[i - 1];
    }
}

std::size_t engine_blacklist::bucket_of(const blacklist_element& digest) const
{
    return static_cast<std::size_t>((digest[0] << 8) | digest[1]) >> (16 - prefix_bits_);
}

bool engine_blacklist::contains(const blacklist_element& digest) const
{
    const std::size_t prefix = bucket_of(digest);
    const auto first = digests_.begin() + first_of_prefix_[prefix];
    const auto last = digests_.begin() + first_of_prefix_[prefix + 1];
    const auto at = std::lower_bound(first, last, digest, less{});
    return at != last && *at == digest;
}

namespace {

// The digests of URL prefixes this thread took lately. A request's URL goes
// through several lists (each with its own lengths, many shared), and the
// short prefixes are mostly the host and the first path word, which the next
// requests repeat: a prefix found here costs a comparison instead of a
// SHA-256. Per thread: no lock and nothing shared between the workers.
// Direct-mapped by a hash of the prefix; a prefix is only ever answered by an
// entry holding the same bytes. A couple of thousand entries hold the hosts
// and first path words of a busy thread's last few seconds (a few hundred
// missed most of them: each request's longer prefixes pushed out the hosts'
// of the requests before); the table is allocated on first use, so threads
// that never match a URL do not carry it.
class digest_cache {
public:
    static constexpr std::size_t longest = 63; // longer prefixes are always hashed

    // FNV-1a, extended one byte at a time as the prefix grows.
    static std::uint64_t extend(std::uint64_t h, unsigned char byte) { return (h ^ byte) * 0x100000001b3ULL; }
    static constexpr std::uint64_t seed = 0xcbf29ce484222325ULL;

    const blacklist_element* find(std::string_view prefix, std::uint64_t h)
    {
        const entry& e = slot(h);
        if (e.size != prefix.size() || std::memcmp(e.text.data(), prefix.data(), prefix.size()) != 0) {
            return nullptr;
        }
        return &e.digest;
    }

    void add(std::string_view prefix, std::uint64_t h, const blacklist_element& digest)
    {
        entry& e = slot(h);
        e.size = static_cast<std::uint8_t>(prefix.size());
        std::memcpy(e.text.data(), prefix.data(), prefix.size());
        e.digest = digest;
    }

private:
    struct entry {
        std::uint8_t size = 0; // 0: empty (no listed length is 0)
        std::array<char, longest> text{};
        blacklist_element digest{};
    };
    static constexpr std::size_t slots = 2048;

    entry& slot(std::uint64_t h)
    {
        if (!entries_) {
            entries_ = std::make_unique<entry[]>(slots);
        }
        return entries_[static_cast<std::size_t>(h ^ (h >> 29)) % slots];
    }

    std::unique_ptr<entry[]> entries_;
};

digest_cache& thread_cache()
{
    thread_local digest_cache cache;
    return cache;
}

} // namespace

match_outcome engine_blacklist::match(std::string_view url) const
{
    if (lengths_.empty() || url.size() < static_cast<std::size_t>(lengths_.front())) {
        return {};
    }
    digest_cache& cache = thread_cache();
    std::optional<sha256> running;
    std::optional<sha256> copy;
    const auto* bytes = reinterpret_cast<const unsigned char*>(url.data());
    std::size_t fed = 0;   // bytes in the running SHA-256
    std::size_t keyed = 0; // bytes in the running cache key
    std::uint64_t key = digest_cache::seed;
    for (const auto length : lengths_) {
        const auto l = static_cast<std::size_t>(length);
        if (l > url.size()) {
            break;
        }
        const std::string_view prefix = url.substr(0, l);
        const bool cacheable = l <= digest_cache::longest;
        if (cacheable) {
            for (; keyed < l; ++keyed) {
                key = digest_cache::extend(key, bytes[keyed]);
            }
        }
        const blacklist_element* digest = cacheable ? cache.find(prefix, key) : nullptr;
        blacklist_element fresh;
        if (digest == nullptr) {
            // Each length costs only the bytes beyond the previous one fed plus
            // the finishing of a copy of the running state.
            if (!running) {
                running.emplace();
                copy.emplace();
                mbedtls_sha256_starts_ret(running->get(), 0);
            }
            mbedtls_sha256_update_ret(running->get(), bytes + fed, l - fed);
            fed = l;
            mbedtls_sha256_clone(copy->get(), running->get());
            mbedtls_sha256_finish_ret(copy->get(), fresh.data());
            if (cacheable) {
                cache.add(prefix, key, fresh);
            }
            digest = &fresh;
        }
        if (contains(*digest)) {
            return {true, to_hex(*digest)};
        }
    }
    return {};
}

std::shared_ptr<imatcher> matcher_factory::get_matcher(const std::shared_ptr<iloader>& source)
{
    if (!source) {
        throw std::runtime_error("blacklist::matcher_factory::get_matcher - loader is null");
    }
    return std::make_shared<engine_blacklist>(*source);
}

} // namespace blacklist
