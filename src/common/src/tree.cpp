/*
 * Copies folder trees and unpacks zip archives onto the local file system. CopyDir walks a source
 * tree, calling itself for folders and CopyFile for the rest, which prefers a hard link to copying
 * bytes. Decompress checks where an entry would land and works out its mode before it writes
 * anything for it. An error that is returned ends the work at once and leaves in place what was
 * made by then, so a caller that needs all or nothing must remove the target itself.
 */
#include "common/tree.h"

#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace common {

namespace {

// A path that ends in a slash gives an empty name, and one without a slash comes back whole.
std::string base_name(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "-rw-r--r--" and friends: a type letter and the nine permission letters.
std::string mode_text(mode_t mode)
{
    char type = '-';
    if (S_ISDIR(mode))
        type = 'd';
    else if (S_ISLNK(mode))
        type = 'L';
    else if (S_ISFIFO(mode))
        type = 'p';
    else if (S_ISSOCK(mode))
        type = 'S';
    else if (S_ISCHR(mode))
        type = 'c';
    else if (S_ISBLK(mode))
        type = 'D';
    std::string text(1, type);
    const char* letters = "rwxrwxrwx";
    // 0400 >> bit walks from the owner's read bit down to the others' execute bit, so 0640 gives
    // rw-r-----.
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Closes the descriptor on each way out of a scope and leaves a negative one alone. A copy would
// close the same descriptor twice, so keep one guard per descriptor.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// write may take fewer bytes than asked, so the loop moves on by what was taken and repeats a call
// that a signal broke off. After an error the file may hold a part of the data.
Error write_all(int fd, const char* data, std::size_t size, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SystemError("write", path, errno);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Compares text only, so both paths must have been through CleanPath. The slash after the prefix
// matters: with folder /opt/x, /opt/x/a is inside, but /opt/xy and /opt/x itself are not.
bool inside(const std::string& folder, const std::string& path)
{
    // A cleaned relative path has no leading ./ to compare, so it is outside only if it climbs or
    // is absolute.
    if (folder == ".")
        return path != ".." && !path.starts_with("../") && !path.starts_with("/");
    if (folder == "/")
        return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Archives made elsewhere may carry any mode: set-id bits and write access
// for others never reach the installed tree.
mode_t folder_mode(mode_t recorded)
{
    // Whatever was recorded, the result is 0755: the OR sets these bits and the AND drops the
    // others.
    return (recorded | 0755) & 0755;
}
mode_t file_mode(mode_t recorded)
{
    // Of the recorded bits only execute can make a difference: 0 gives 0644, 0700 gives 0744 and
    // 04777 gives 0755.
    return (recorded | 0644) & 0755;
}

// Only the last level gets the mode; parents made on the way take the default less the umask.
// Errors are not returned: a folder that could not be made shows when a file below it fails to
// open.
void make_folders(const std::string& path, mode_t mode)
{
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    ::chmod(path.c_str(), mode);
}

std::string zip_error_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied into a string before zip_error_fini
    // releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

} // namespace

// Tries a hard link first, which copies no data but leaves both names on one inode, so a later
// write in place through one shows in the other. If linking fails, as it does across file systems
// or when dst exists, the bytes are copied instead.
Error CopyFile(const std::string& src, const std::string& dst)
{
    struct stat source_status {};
    if (::stat(src.c_str(), &source_status) != 0)
        return SystemError("stat", src, errno);
    if (!S_ISREG(source_status.st_mode))
        return Error("Cannot copy non-regular source file " + base_name(src) + " (" +
                     quoted(mode_text(source_status.st_mode)) + ")");
    struct stat target_status {};
    if (::stat(dst.c_str(), &target_status) == 0) {
        if (!S_ISREG(target_status.st_mode))
            return Error("Cannot copy to non-regular destination file " + base_name(dst) + " (" +
                         quoted(mode_text(target_status.st_mode)) + ")");
        // Both names already lead to one file: opening dst with O_TRUNC would empty the source
        // before it was read.
        if (target_status.st_dev == source_status.st_dev && target_status.st_ino == source_status.st_ino)
            return {};
    } else if (errno != ENOENT) {
        return SystemError("stat", dst, errno);
    }
    if (::link(src.c_str(), dst.c_str()) == 0)
        return {};

    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return SystemError("open", src, errno);
    fd_closer in_guard{in};
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return SystemError("open", dst, errno);
    Error failure;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = SystemError("read", src, errno);
            break;
        }
        if (n == 0)
            break;
        if (auto error = write_all(out, buffer.data(), static_cast<std::size_t>(n), dst)) {
            failure = error;
            break;
        }
    }
    // A write error may surface only at fsync or close, so both are checked, and the earliest
    // failure is the one kept. out has no guard because its close result is needed here.
    if (!failure && ::fsync(out) != 0)
        failure = SystemError("sync", dst, errno);
    if (::close(out) != 0 && !failure)
        failure = SystemError("close", dst, errno);
    return failure;
}

Error CopyDir(const std::string& src_path, const std::string& dst_path)
{
    const auto src = CleanPath(src_path);
    const auto dst = CleanPath(dst_path);
    struct stat source_status {};
    if (::stat(src.c_str(), &source_status) != 0)
        return SystemError("stat", src, errno);
    if (!S_ISDIR(source_status.st_mode))
        return Error("Source is not a directory");
    struct stat target_status {};
    // lstat also finds a dangling link, so that counts as an existing destination too.
    if (::lstat(dst.c_str(), &target_status) == 0)
        return Error("Destination already exists");
    if (errno != ENOENT)
        return SystemError("stat", dst, errno);
    std::error_code made;
    std::filesystem::create_directories(dst, made);
    if (made)
        return Error("mkdir " + dst + ": " + made.message());
    // create_directories is subject to the umask, so the source's exact permission bits are set
    // afterwards.
    if (::chmod(dst.c_str(), source_status.st_mode & 07777) != 0)
        return SystemError("chmod", dst, errno);

    // The names are read in full and the stream is closed before any recursion, so deep trees do
    // not pile up open folders. Sorting makes the first error independent of the order on disk.
    std::vector<std::string> names;
    DIR* folder = ::opendir(src.c_str());
    if (folder == nullptr)
        return SystemError("open", src, errno);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto from = src + "/" + name;
        const auto to = dst + "/" + name;
        struct stat entry_status {};
        if (::lstat(from.c_str(), &entry_status) != 0)
            return SystemError("lstat", from, errno);
        // The lstat above does not follow links, so a link to a folder goes to CopyFile, which
        // refuses it as non-regular; the walk cannot loop through it.
        auto error = S_ISDIR(entry_status.st_mode) ? CopyDir(from, to) : CopyFile(from, to);
        if (error)
            return error;
    }
    return {};
}

// Unpacks in archive order, so a later entry for the same file overwrites the earlier one. A
// failure to make the destination is only logged here and shows when a file is opened.
Error Decompress(const std::string& source, const std::string& destination_path, Logger& log)
{
    int code = 0;
    zip_t* archive = ::zip_open(source.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) {
        Error error("zip " + source + ": " + zip_error_text(code));
        log.Error("Cannot open zip source '%s'", error);
        return error;
    }
    // Declared before the entry guards, so it is released after them. zip_discard closes the
    // archive without writing anything back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive_guard(archive, [](zip_t* z) { ::zip_discard(z); });

    const auto destination = CleanPath(destination_path);
    std::error_code made;
    std::filesystem::create_directories(destination, made);
    if (made)
        log.Notice("Cannot create destination directory '%s'", made.message());
    ::chmod(destination.c_str(), 0755);

    const zip_int64_t count = ::zip_get_num_entries(archive, 0);
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* raw_name = ::zip_get_name(archive, static_cast<zip_uint64_t>(index), 0);
        zip_file_t* entry = ::zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
        if (raw_name == nullptr || entry == nullptr) {
            Error error("zip " + source + ": " + ::zip_strerror(archive));
            log.Error("Cannot open file(1) in zip '%s'", error);
            return error;
        }
        std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> entry_guard(
            entry, [](zip_file_t* f) { ::zip_fclose(f); });
        const std::string name = raw_name;
        // CleanPath resolves .. before the check: below /opt/x, ../y becomes /opt/y and is
        // refused, while a/../b becomes /opt/x/b and passes. Refusing an empty name also keeps
        // name.back() below valid.
        const auto target = CleanPath(destination + "/" + name);
        if (name.empty() || name.front() == '/' || !inside(destination, target))
            return Error("zip entry '" + name + "' lies outside the destination folder");

        // For a Unix entry the upper 16 bits hold the st_mode: 0100755 there gives a recorded mode
        // of 0755, and the type part is tested on its own for is_folder. Otherwise recorded stays
        // 0 and a file gets 0644.
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        mode_t recorded = 0;
        if (::zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, &system,
                                               &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX)
            recorded = static_cast<mode_t>((attributes >> 16) & 07777);
        const bool is_folder = name.back() == '/' ||
                               (system == ZIP_OPSYS_UNIX && S_ISDIR(static_cast<mode_t>(attributes >> 16)));
        if (is_folder) {
            make_folders(target, folder_mode(recorded));
            continue;
        }
        // An archive need not list a folder before its files, or at all, so the parent is made
        // here.
        make_folders(std::filesystem::path(target).parent_path().string(), folder_mode(0));
        // A link or other special file stands in the way of nothing: it is
        // replaced by a plain file, never written through.
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
            ::unlink(target.c_str());
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                               file_mode(recorded));
        if (out < 0) {
            Error error = SystemError("open", target, errno);
            log.Error("Cannot open file '%s' in zip '%s'", target, error);
            return error;
        }
        // The mode given to open is cut by the umask and ignored for an existing file, so fchmod
        // sets it again on the open descriptor.
        fd_closer out_guard{out};
        ::fchmod(out, file_mode(recorded));
        for (;;) {
            const zip_int64_t n = ::zip_fread(entry, buffer.data(), buffer.size());
            if (n < 0) {
                Error error("zip " + source + ": " + ::zip_file_strerror(entry));
                log.Error("Cannot copy file '%s' in zip '%s'", target, error);
                return error;
            }
            if (n == 0)
                break;
            if (auto error = write_all(out, buffer.data(), static_cast<std::size_t>(n), target)) {
                log.Error("Cannot copy file '%s' in zip '%s'", target, error);
                return error;
            }
        }
    }
    return {};
}

} // namespace common
