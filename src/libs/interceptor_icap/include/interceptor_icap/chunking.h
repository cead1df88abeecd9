#pragma once

#include "interceptor_icap/sizes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace icap {
namespace chunking {

using iterator = std::string::const_iterator;

// One parsed chunk. `data_begin`/`data_end` point into the parsed buffer and
// are valid only while that buffer is unchanged: copy out with icap::unchunk
// before erasing from or appending to it.
struct chunk {
    std::uint64_t size = 0;
    std::string extension; // from the first ';' to the end of the size line, or empty
    iterator data_begin{};
    iterator data_end{};

    bool is_last() const { return size == 0; }
    bool has_ieof() const { return extension.find("ieof") != std::string::npos; }
};

struct parse_result {
    bool complete = false;
    chunking::chunk chunk;
    std::size_t consumed = 0;
};

struct collect_result {
    bool found = false;
    std::vector<chunking::chunk> chunks;
    std::size_t consumed = 0;
};

// Longest chunk-size line accepted without its "\r\n".
inline constexpr std::size_t max_chunk_header = sizes::max_chunk_header;

class header_parser {
public:
    // The chunk-size line without "\r\n". Throws std::runtime_error.
    static chunk parse(iterator begin, iterator end);
};

class parser {
public:
    // The one chunk at the front of the range; incomplete is not an error.
    static parse_result parse(iterator begin, iterator end);
};

class collector {
public:
    // Every complete chunk at the front of the range.
    static collect_result collect(iterator begin, iterator end);
    static collect_result collect(const std::string& buffer) { return collect(buffer.begin(), buffer.end()); }
};

} // namespace chunking

// The payloads joined into a new string (never null).
std::shared_ptr<std::string> unchunk(const std::vector<chunking::chunk>& chunks);

} // namespace icap
