#pragma once

#include "common/error.h"
#include "common/logging.h"

#include <string>

namespace common {

// Copies the folder tree `src` to `dst`, which must not exist yet. Folders
// keep their permission bits; files are copied by CopyFile. The first failure
// ends the copy and is returned; what was copied before stays.
Error CopyDir(const std::string& src, const std::string& dst);

// Makes `dst` a hard link to `src` when it can, else copies the bytes into
// `dst` (created or truncated) and forces them to disk. Only regular files
// are copied; a copy onto the same file succeeds without doing anything.
Error CopyFile(const std::string& src, const std::string& dst);

// Unpacks the zip archive `source` into the folder `destination`. Entries are
// written as plain folders and files; a name that would land outside the
// folder stops the extraction with an error. Recorded modes are masked, so
// nothing unpacked is set-id or writable by group or others.
Error Decompress(const std::string& source, const std::string& destination, Logger& log);

} // namespace common
