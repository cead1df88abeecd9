#pragma once

#include "common/error.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace common {

// One directory entry as the directory reader returns it.
struct FileInfo {
    std::string Name;
    std::int64_t Size = 0;
    std::int64_t ModSeconds = 0;
    std::int64_t ModNanoseconds = 0;
    bool IsDir = false;
};

// The entries of a folder (not following symbolic links), in no set order.
Result<std::vector<FileInfo>> ReadDir(const std::string& path);

// Orders directory entries oldest first; sort with Less as the comparison.
class ByTime {
public:
    explicit ByTime(std::vector<FileInfo>& entries) : entries_(entries) {}

    std::size_t Len() const { return entries_.size(); }
    // Entry i is older than entry j: seconds first, then nanoseconds.
    bool Less(std::size_t i, std::size_t j) const;
    void Swap(std::size_t i, std::size_t j);

    static bool Older(const FileInfo& a, const FileInfo& b);

private:
    std::vector<FileInfo>& entries_;
};

// Sorts entries oldest first (not stable: equal times keep no set order).
void SortByTime(std::vector<FileInfo>& entries);

// A path in its shortest lexical form: repeated "/" collapsed, "." dropped,
// ".." taken against the element before it; "" gives ".".
std::string CleanPath(const std::string& path);

// Joins `parent` and `name` into a clean path and makes that folder, with
// every missing parent, mode 0755, when nothing stands there. The path comes
// back in every case; something other than a folder at it is an error
// "<last element> is not a directory.".
Result<std::string> MakeDirectoryIfNotExists(const std::string& parent, const std::string& name);

// Opens `path` for writing, creating it with exactly `mode` (whatever the
// umask) when missing; an existing file keeps its mode and is truncated or
// appended to. The descriptor is close-on-exec; the caller closes it.
Result<int> OpenForWriting(const std::string& path, mode_t mode, bool append);

} // namespace common

namespace common {

// Writes all of `bytes` to `fd` (retrying interrupted writes); the error
// names `path`.
Error WriteAll(int fd, const std::string& bytes, const std::string& path);

// Replaces the file at `path` with `bytes` so that a reader always finds
// either the old or the new content whole: the bytes go to "<path>.new"
// (mode 0644, flushed to disk), then, with `keep_backup`, the old file is
// linked as "<path>.bak" (an older backup removed first), and "<path>.new" is
// renamed over `path`. Any failure leaves `path` as it was and is returned.
Error WriteFileAtomically(const std::string& path, const std::string& bytes, bool keep_backup);

} // namespace common
