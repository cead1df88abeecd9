#pragma once

#include "common/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// One listed file of a definition set.
struct Definition {
    std::string Name;     // relative to the set folder
    std::string Checksum; // MD5, 32 upper-case hexadecimal digits
};

// A set's index current.xml.
struct Subscriptions {
    std::string Path;
    std::string Version;
    std::int64_t CreationDate = 0;
    std::vector<Definition> Definitions;

    // Checks every listed file under `dir` against its checksum.
    [[nodiscard]] common::Error Validate(const std::string& dir) const;
};

// Reads and decodes an index. A root other than <Vorquell>, a CreationDate
// that is not an integer, a NUL byte, or a Name that would leave the set
// folder (absolute, "..", empty) or take the place of the download folder's
// own current.xml or current.zip is an error.
common::Result<Subscriptions> NewSubscriptions(const std::string& path);
// The same over text already read; `path` is what Path records.
common::Result<Subscriptions> ParseSubscriptions(const std::string& text, const std::string& path);

// The name in its clean relative form, or an error when it leaves the set folder.
common::Result<std::string> CleanDefinitionName(const std::string& name);

// MD5 of the file's bytes as 32 upper-case hexadecimal digits.
common::Result<std::string> ComputeChecksum(const std::string& path);

} // namespace updater
