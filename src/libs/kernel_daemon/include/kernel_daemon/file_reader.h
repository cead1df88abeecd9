#pragma once

#include <cstdint>
#include <string>

namespace vq::file {

// Reads a whole file, refusing one bigger than a limit.
class reader {
public:
    explicit reader(std::string path) : path(std::move(path)) {}

    // The whole file as bytes; throws when it cannot be opened or is bigger
    // than `limit` bytes (a file of exactly `limit` bytes is accepted).
    std::string read(std::uint64_t limit) const;

    std::string path;
};

} // namespace vq::file
