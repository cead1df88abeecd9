#pragma once

#include "common/error.h"

#include <set>
#include <string>

namespace updater {

// Extracts the zip archive into `dest`, in archive order. Only the files
// named in `listed` (clean relative names) and the folders that hold them are
// written; any other entry, and any entry whose name leaves `dest`, ends the
// extraction with an error naming it before anything is written for it.
// Files are written as regular files (a link entry becomes a file holding
// the link's text) and folders as folders; modes come from the archive
// without set-id bits or write access for others. A file entry's folder must
// exist already (its folder entry comes first in the archive).
[[nodiscard]] common::Error Unzip(const std::string& zip_path, const std::string& dest,
                                  const std::set<std::string>& listed);

// Logs "Unpacking ..." and extracts.
[[nodiscard]] common::Error Unpack(const std::string& dest, const std::string& zip_path,
                                   const std::set<std::string>& listed);

} // namespace updater
