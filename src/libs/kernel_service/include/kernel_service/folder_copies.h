#pragma once

#include "engines/dat_engine.h"
#include "lists/custom_lists.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace hv {

// Copies the files of `source` (symbolic links followed) into the new folder
// `destination`, one level deep: sub-folders are neither copied nor entered.
// Throws std::runtime_error "source either does not exist or is not a folder",
// "destination folder already exists" or "cannot create destination folder";
// file system failures keep their own text. Files copied before a failure stay.
void copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// "<prefix><version 4 UUID>", fresh at every call.
std::string unique_folder_name(const std::string& prefix);

// The category database served from a private copy of its folder under the
// temporary folder, so the source can be replaced while the engine runs. The
// copy goes with the wrapper. The engine is immutable and the wrapper never
// changes after construction, so lookups take no lock.
class categories_wrapper final : public categories::dat::iengine {
public:
    // Throws; a copy made before the failure is removed again.
    categories_wrapper(const std::string& temp_dir, const std::string& database_file);
    ~categories_wrapper() override;
    categories_wrapper(const categories_wrapper&) = delete;
    categories_wrapper& operator=(const categories_wrapper&) = delete;

    categories::dat::answer analyze(const std::string& domain) const override;

    const std::string& copy_folder() const { return folder; }

private:
    std::shared_ptr<categories::dat::iengine> engine;
    std::string folder;
};

// The custom category lists served from private copies of their folders, all
// under one "custom_<uuid>" folder. The kernel reads with pread and counts
// with atomics, so lookups take no lock either.
class custom_wrapper final : public domains::txt::ikernel {
public:
    // Throws; the copies made before the failure are removed again.
    custom_wrapper(const std::string& temp_dir, const std::set<std::string>& folders);
    ~custom_wrapper() override;
    custom_wrapper(const custom_wrapper&) = delete;
    custom_wrapper& operator=(const custom_wrapper&) = delete;

    domains::txt::verdict analyze(const std::string& domain) const override;

    const std::string& copy_folder() const { return folder; }

private:
    std::shared_ptr<domains::txt::ikernel> kernel;
    std::string folder;
};

} // namespace hv
