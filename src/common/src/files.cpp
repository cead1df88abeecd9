/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path. It lists and sorts folder entries, cleans paths, makes folders, and opens and writes
 * files. WriteFileAtomically builds on OpenForWriting and WriteAll: it fills a neighbouring file,
 * syncs it and renames it over the target. Where a descriptor must be closed before a system
 * failure is reported, errno is copied first, since close may change it.
 */
#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

// Entries come in the order the system lists them. A symbolic link is described as itself, so a
// link to a folder is not marked as a folder. A failure midway discards what was gathered.
Result<std::vector<FileInfo>> ReadDir(const std::string& path)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir)
        return {{}, SystemError("open", path, errno)};
    std::vector<FileInfo> entries;
    while (true) {
        // readdir returns null both at the end and on failure, and only a failure sets errno, so
        // it has to be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return {{}, SystemError("readdirent", path, errno)};
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // An entry removed between the listing and the look-up is skipped.
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.push_back(FileInfo{name, static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec,
                                   info.st_mtim.tv_nsec, S_ISDIR(info.st_mode)});
    }
    return {std::move(entries), {}};
}

// Nanoseconds decide only between equal seconds: 5 s 900 ns is older than 6 s 100 ns. Equal times
// give false both ways, as std::sort requires.
bool ByTime::Older(const FileInfo& a, const FileInfo& b)
{
    if (a.ModSeconds != b.ModSeconds)
        return a.ModSeconds < b.ModSeconds;
    return a.ModNanoseconds < b.ModNanoseconds;
}

bool ByTime::Less(std::size_t i, std::size_t j) const
{
    return Older(entries_[i], entries_[j]);
}

void ByTime::Swap(std::size_t i, std::size_t j)
{
    std::swap(entries_[i], entries_[j]);
}

void SortByTime(std::vector<FileInfo>& entries)
{
    // Entries with equal times may end up in any order, as std::sort is not stable.
    std::sort(entries.begin(), entries.end(), ByTime::Older);
}

// "a//b/../c/" becomes "a/c", an empty path becomes ".", and "/" stays whole thanks to the size
// test below. Links are not resolved, as the work is on the text alone.
std::string CleanPath(const std::string& path)
{
    std::string clean = std::filesystem::path(path).lexically_normal().string();
    // lexically_normal keeps a trailing "/" to mark a folder; the clean form drops it.
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    return clean.empty() ? "." : clean;
}

namespace {

// mkdir -p with an exact mode on every folder it makes.
Error make_folders(const std::string& path, mode_t mode)
{
    struct stat info {};
    // An existing folder ends the recursion and keeps its mode. For "/a/b/c" with only "/a"
    // present, the calls climb to "/a", then make "/a/b" and last "/a/b/c".
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? Error{} : SystemError("mkdir", path, ENOTDIR);
    if (errno != ENOENT)
        return SystemError("stat", path, errno);
    const auto slash = path.find_last_of('/');
    // A name without a slash, or one directly under "/", has no parent to make.
    if (slash != std::string::npos && slash > 0) {
        if (auto error = make_folders(path.substr(0, slash), mode))
            return error;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return {}; // made by someone else meanwhile
        return SystemError("mkdir", path, errno);
    }
    // mkdir applies the umask: with 027, a mode of 0755 would give 0750. This sets the full mode.
    if (::chmod(path.c_str(), mode) != 0)
        return SystemError("chmod", path, errno);
    return {};
}

} // namespace

// An empty part is left out of the join, and two empty parts give ".". The cleaned path is
// returned along with an error too. A link to a folder counts as a folder, because stat follows
// it.
Result<std::string> MakeDirectoryIfNotExists(const std::string& parent, const std::string& name)
{
    std::string joined = parent.empty() ? name : name.empty() ? parent : parent + "/" + name;
    const std::string path = CleanPath(joined);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return {path, SystemError("stat", path, errno)};
        return {path, make_folders(path, 0755)};
    }
    if (S_ISDIR(info.st_mode))
        return {path, {}};
    const auto slash = path.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return {path, Error(leaf + " is not a directory.")};
}

Result<int> OpenForWriting(const std::string& path, mode_t mode, bool append)
{
    const int base = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0);
    // Try to create first so a new file gets exactly `mode`, whatever the umask.
    int fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        if (::fchmod(fd, mode) != 0) {
            const int error_number = errno;
            ::close(fd);
            return {-1, SystemError("chmod", path, error_number)};
        }
        return {fd, {}};
    }
    // EEXIST is the one failure that leads on: the file is there, so it is opened below without
    // O_CREAT and keeps its own mode.
    if (errno != EEXIST)
        return {-1, SystemError("open", path, errno)};
    fd = ::open(path.c_str(), base | (append ? 0 : O_TRUNC));
    if (fd < 0)
        return {-1, SystemError("open", path, errno)};
    return {fd, {}};
}

} // namespace common

namespace common {

// write may take fewer bytes than asked, so the loop goes on from `done` until all are written; an
// interrupted call is repeated.
Error WriteAll(int fd, const std::string& bytes, const std::string& path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return SystemError("write", path, errno);
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

Error WriteFileAtomically(const std::string& path, const std::string& bytes, bool keep_backup)
{
    // In the same folder as the target, so the rename stays within one file system. A leftover is
    // removed first; otherwise it would be reused with its old mode. Until the rename, `path`
    // keeps its old content.
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    auto fd = OpenForWriting(fresh, 0644, false);
    if (fd.error)
        return fd.error;
    if (auto error = WriteAll(fd.value, bytes, fresh)) {
        ::close(fd.value);
        return error;
    }
    // On disk before the rename, so a crash never leaves a short file in place.
    if (::fsync(fd.value) != 0) {
        const int error_number = errno;
        ::close(fd.value);
        return SystemError("fsync", fresh, error_number);
    }
    if (::close(fd.value) != 0)
        return SystemError("close", fresh, errno);
    if (keep_backup) {
        // The backup is a second name for the old file, which keeps its content when the rename
        // gives `path` to the new one. link refuses an existing name, hence the removal of the
        // older backup.
        const std::string backup = path + ".bak";
        ::unlink(backup.c_str());
        // No file yet (the first save) is no failure.
        if (::link(path.c_str(), backup.c_str()) != 0 && errno != ENOENT)
            return SystemError("link", backup, errno);
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0)
        return SystemError("rename", fresh, errno);
    // "a.json" gives ".", "/a.json" gives "/" and "/etc/a.json" gives "/etc". Syncing the folder
    // puts the rename itself on disk; a failure there is not reported, as the new file is already
    // in place.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace common
