/*
 * Gives the category database and the custom lists private copies of their folders under uniquely
 * named temporary folders, and builds the lookup engines on those copies. Each wrapper owns its
 * engine and its folder together. The engine is released before the folder is removed, both in the
 * destructor and when construction fails. Lookups are passed straight to the engine.
 */
#include "kernel_service/folder_copies.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace hv {
namespace {

// `created` tells the caller whether `destination` is its own to remove.
void copy_dir(const fs::path& source, const fs::path& destination, bool& created)
{
    // Cleared before the checks and set right after the folder is made, so a caller never removes
    // a folder that was already there, yet does remove a half-filled one of its own.
    created = false;
    if (!fs::is_directory(source))
        throw std::runtime_error("source either does not exist or is not a folder");
    // The link itself is examined, so a symbolic link with a missing target also counts as
    // existing.
    if (fs::exists(fs::symlink_status(destination)))
        throw std::runtime_error("destination folder already exists");
    // False means that the folder appeared after the check above; it belongs to someone else then.
    if (!fs::create_directory(destination))
        throw std::runtime_error("cannot create destination folder");
    created = true;
    for (const auto& entry : fs::directory_iterator(source)) {
        // Links are followed here, so a link to a folder is skipped like a folder.
        if (fs::is_directory(entry.path()))
            continue;
        fs::copy_file(entry.path(), destination / entry.path().filename(), fs::copy_options::none);
    }
}

// Runs in destructors and while another exception is handled, so file system errors are dropped
// instead of thrown. An empty name means that no folder is owned.
void remove_quietly(const std::string& folder)
{
    if (folder.empty())
        return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The last named component, also of a path written with a trailing "/".
fs::path last_component(const fs::path& folder)
{
    // For "/lists/news/" the file name part is empty, and the parent "/lists/news" then gives
    // "news".
    fs::path name = folder.filename();
    if (name.empty())
        name = folder.parent_path().filename();
    return name;
}

} // namespace

void copy_dir(const fs::path& source, const fs::path& destination)
{
    // The flag is dropped: this form leaves a partial copy to its caller.
    bool created = false;
    copy_dir(source, destination, created);
}

std::string unique_folder_name(const std::string& prefix)
{
    // One generator per call: builds run on one thread at a time, but the
    // names must never repeat across reloads or daemons.
    std::random_device device("/dev/urandom");
    std::mt19937 engine(device());
    // The generator only points at the random engine, which therefore has to outlive it.
    boost::uuids::basic_random_generator<std::mt19937> generate(&engine);
    return prefix + boost::uuids::to_string(generate());
}

// ---- categories_wrapper -----------------------------------------------------

categories_wrapper::categories_wrapper(const std::string& temp_dir, const std::string& database_file)
{
    const fs::path database(database_file);
    const fs::path copy = fs::path(temp_dir) / unique_folder_name("categories_");
    bool created = false;
    try {
        // The whole folder is copied, not just the database, so files beside it come along.
        // "/db/cat.dat" is then opened as "cat.dat" inside the copy.
        copy_dir(database.parent_path(), copy, created);
        const fs::path copied = copy / database.filename();
        std::error_code error;
        if (!fs::exists(copied, error) || error)
            throw std::runtime_error("domains_wrapper - cannot file does not exist or is not accessible, " +
                                     copied.string());
        folder = copy.string();
        engine = categories::dat::factory::get_engine(copied.string(), false);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleanup has
        // to happen here, engine first.
        engine.reset();
        if (created)
            remove_quietly(copy.string());
        throw;
    }
}

categories_wrapper::~categories_wrapper()
{
    // The engine unmaps its file before the folder goes.
    engine.reset();
    remove_quietly(folder);
}

categories::dat::answer categories_wrapper::analyze(const std::string& domain) const
{
    if (!engine)
        return {};
    return engine->analyze(domain);
}

// ---- custom_wrapper ---------------------------------------------------------

custom_wrapper::custom_wrapper(const std::string& temp_dir, const std::set<std::string>& folders)
{
    const fs::path base = fs::path(temp_dir) / unique_folder_name("custom_");
    bool created = false;
    try {
        if (!fs::exists(base)) {
            fs::create_directory(base);
            created = true;
        }
        std::set<std::string> copies;
        for (const auto& source : folders) {
            // The copy is named after the last component alone, so the sources need distinct ones:
            // "/a/news" and "/b/news" both lead to "news", and the second copy throws.
            const fs::path copy = base / last_component(source);
            // The flag is not needed, because a failure removes the base folder with all copies in
            // it.
            bool ignored = false;
            copy_dir(source, copy, ignored);
            if (fs::exists(copy))
                copies.insert(copy.string());
        }
        folder = base.string();
        // The kernel sees only the copied paths, so later changes to the sources do not reach it
        // until the next build.
        kernel = domains::txt::kernel_factory::get_kernel(copies);
    } catch (...) {
        kernel.reset();
        if (created)
            remove_quietly(base.string());
        throw;
    }
}

custom_wrapper::~custom_wrapper()
{
    // Released first, so the kernel is done with its files before they are deleted.
    kernel.reset();
    remove_quietly(folder);
}

domains::txt::verdict custom_wrapper::analyze(const std::string& domain) const
{
    return kernel->analyze(domain);
}

} // namespace hv
