/*
 * Loads a whole file into a string, comparing its size with the caller's limit before any content
 * is read, so an oversized file is refused without first being pulled into memory.
 */
#include "kernel_daemon/file_reader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vq::file {

std::string reader::read(std::uint64_t limit) const
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("file::reader cannot open file '" + path + "'");
    const auto size = std::filesystem::file_size(path);
    if (size > limit)
        throw std::runtime_error("file::reader file '" + path + "' is bigger than limit " +
                                 std::to_string(limit));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace vq::file
