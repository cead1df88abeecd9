#pragma once

#include "engines/dat_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace categories::dat {

// Result of a lookup; all zero when nothing is found.
struct answer {
    std::uint32_t found = 0;
    std::uint64_t hash = 0;
    std::uint64_t mask = 0;

    friend bool operator==(const answer&, const answer&) = default;
};

class iengine {
public:
    // Never throws: every domain yields an answer.
    virtual answer analyze(const std::string& domain) const = 0;
    virtual ~iengine() = default;
};

// The open file and its read-only mapping; both live as long as the connection.
class connection {
public:
    explicit connection(std::string path);
    // Over bytes already in memory (tests and fuzzing); `bytes` is kept alive.
    connection(std::string name, std::shared_ptr<const unsigned char[]> bytes, std::uint64_t size);

    const std::string& path() const { return path_; }
    const unsigned char* address() const { return address_; }
    std::uint64_t size() const { return size_; }

private:
    struct file;
    struct mapping;

    std::string path_;
    std::shared_ptr<file> file_;
    std::shared_ptr<mapping> mapping_;
    std::shared_ptr<const unsigned char[]> memory_;
    const unsigned char* address_ = nullptr;
    std::uint64_t size_ = 0;
};

// A checked mapping: where the index and the name area lie.
class database {
public:
    database(connection conn, const header& h);
    database(const database&) = delete;
    database& operator=(const database&) = delete;
    virtual ~database() = default;

    const unsigned char* index_begin() const { return index_begin_; }
    const unsigned char* index_end() const { return index_end_; }
    const unsigned char* data_begin() const { return data_begin_; }
    std::uint64_t data_size() const { return data_size_; }
    const unsigned char* mapping_end() const { return mapping_end_; }

    // The stretch of the index [first, last) that can hold `hash`.
    std::pair<const unsigned char*, const unsigned char*> bucket(std::uint64_t hash) const;
    // Starts loading the bucket bounds of `hash`.
    void prefetch_bucket(std::uint64_t hash) const;

private:
    connection connection_;
    const unsigned char* index_begin_;
    const unsigned char* index_end_;
    const unsigned char* data_begin_;
    std::uint64_t data_size_;
    const unsigned char* mapping_end_;
    // First entry of each range of hashes sharing their top `bucket_bits_`
    // bits, with the low half of that entry's hash: a lookup searches one
    // short range instead of the whole index, and most names that are not
    // listed are turned away without reading the index at all.
    struct bucket_head {
        std::uint32_t first;
        std::uint32_t tag;
    };
    unsigned bucket_bits_ = 0;
    std::vector<bucket_head> buckets_;
};

// Lock-free lookups over an immutable mapping.
class engine : public iengine {
public:
    explicit engine(std::shared_ptr<const database> db);
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    answer analyze(const std::string& domain) const override;

    // The labels of a domain: cut at ".", blanks trimmed, empty labels dropped.
    std::vector<std::string> split_domain_name(const std::string& domain) const;

private:
    // Decides one candidate: true with `out` filled when a non-zero mask is found.
    bool lookup(std::string_view candidate, std::uint64_t hash, answer& out) const;

    std::shared_ptr<const database> db_;
};

struct factory {
    // Opens and checks the file; `validate` adds the per-entry checks.
    static std::shared_ptr<iengine> get_engine(const std::string& path, bool validate);
    static std::shared_ptr<iengine> get_engine(connection conn, bool validate);
};

} // namespace categories::dat
