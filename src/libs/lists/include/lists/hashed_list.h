#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reader and matcher of hashed URL lists: files of SHA-256 digests of URL
// texts (without scheme and "://") plus the lengths of those texts. Shared by
// the filter daemon and the list checker tool.
namespace blacklist {

// File layout; integers are little-endian.
inline constexpr char magic[32] = "VQHV13DB00192385439217650928176"; // 31 characters and a zero byte
inline constexpr std::size_t header_size = 64;
inline constexpr std::size_t magic_offset = 0;
inline constexpr std::size_t format_offset = 40;
inline constexpr std::size_t digest_count_offset = 48;
inline constexpr std::size_t length_count_offset = 56;
inline constexpr std::uint64_t format_number = 1;
inline constexpr std::int32_t max_url_length = 12000;
inline constexpr std::size_t digest_size = 32;

using blacklist_element = std::array<unsigned char, digest_size>;

// Byte-wise order of digests, the order of a file's digest block.
struct less {
    bool operator()(const blacklist_element& a, const blacklist_element& b) const;
};

class iloader {
public:
    virtual ~iloader() = default;
    // Reads every file once and fills `out` with the merged digests, ascending
    // and without repetitions. Throws std::runtime_error (or std::length_error
    // for an impossible digest count) on a malformed file.
    virtual void get_hashes(std::vector<blacklist_element>& out) = 0;
    // The union of the prefix lengths of all files (empty before get_hashes).
    virtual void get_lengths(std::set<std::int32_t>& out) const = 0;
};

// One source of the loader: a name for messages and an open binary stream.
struct source {
    std::string name;
    std::unique_ptr<std::istream> stream;
};

class loader final : public iloader {
public:
    // Sources in the order they are merged.
    explicit loader(std::vector<source> sources);

    void get_hashes(std::vector<blacklist_element>& out) override;
    void get_lengths(std::set<std::int32_t>& out) const override;

    static bool wrong_url_length(std::int64_t length);

private:
    std::vector<source> sources_;
    std::set<std::int32_t> lengths_;
    bool used_ = false;
};

struct loader_factory {
    // Opens every file in ascending byte order of the paths.
    static std::shared_ptr<iloader> get_loader(const std::set<std::string>& paths);
};

struct match_outcome {
    bool found = false;
    std::string digest; // 64 upper-case hexadecimal digits; empty when not found

    friend bool operator==(const match_outcome&, const match_outcome&) = default;
};

class imatcher {
public:
    virtual ~imatcher() = default;
    // Whether the URL (scheme and "://" already removed) starts with a listed
    // text. Never throws; safe to call from many threads at once.
    virtual match_outcome match(std::string_view url) const = 0;
};

// Immutable once built: `match` keeps its hashing state on the stack, so it
// takes no lock.
class engine_blacklist final : public imatcher {
public:
    explicit engine_blacklist(iloader& source);

    match_outcome match(std::string_view url) const override;

    std::size_t size() const { return digests_.size(); }
    const std::vector<std::int32_t>& lengths() const { return lengths_; }

private:
    bool contains(const blacklist_element& digest) const;
    std::size_t bucket_of(const blacklist_element& digest) const;

    std::vector<blacklist_element> digests_;
    std::vector<std::int32_t> lengths_; // ascending
    // Where the digests whose first prefix_bits_ bits hold each value begin:
    // a lookup searches one small run instead of the whole array.
    std::vector<std::uint32_t> first_of_prefix_;
    unsigned prefix_bits_ = 0;
};

struct matcher_factory {
    static std::shared_ptr<imatcher> get_matcher(const std::shared_ptr<iloader>& source);
};

// Upper-case hexadecimal form of a digest.
std::string to_hex(const blacklist_element& digest);

} // namespace blacklist
