/*
 * Extracts a zip archive into a folder, accepting only files the index lists and the folders that
 * lead to them. Unzip walks the entries in archive order; each name is made a clean path, held
 * against the destination and the list, and only then created on disk. The first failure ends the
 * work and leaves earlier entries in place, so the caller has to treat the folder as incomplete.
 * The listed names must already be cleaned, since they are compared as whole strings.
 */
#include "updater/unpacker.h"

#include "common/files.h"
#include "updater/log.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace updater {

namespace {

// Modes from an archive keep no set-id or sticky bit and no write access for others.
constexpr mode_t allowed_mode_bits = 0775;
// These two apply to entries that carry no Unix mode, for example from an archive made on another
// system.
constexpr mode_t default_file_mode = 0644;
constexpr mode_t default_folder_mode = 0755;

// zip_discard closes the archive without writing anything back, which suits one opened only for
// reading.
struct archive_closer {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct entry_closer {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// When zip_open fails there is no archive object to ask for a message, only a code. The text is
// copied before zip_error_fini, because it belongs to the error object.
std::string zip_error_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Entry names come straight from the archive, so control bytes are escaped before a name goes into
// a message.
std::string quoted(const std::string& name)
{
    return "\"" + common::EscapeControlBytes(name) + "\"";
}

// The entry's Unix mode when the archive records one.
bool unix_mode(zip_t* archive, zip_uint64_t index, mode_t& mode)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
        system != ZIP_OPSYS_UNIX)
        return false;
    // The upper 16 bits hold the Unix mode: 0x81A40000 shifted right by 16 is 0x81A4, octal
    // 100644, a regular file with mode 0644.
    mode = static_cast<mode_t>(attributes >> 16);
    return true;
}

// Whether `folder` (clean, relative) holds one of the listed files.
bool holds_listed(const std::string& folder, const std::set<std::string>& listed)
{
    // The added slash keeps folder "ad" from matching a listed file such as "ads/list.txt".
    const std::string prefix = folder + "/";
    for (const auto& name : listed)
        if (name.starts_with(prefix))
            return true;
    return false;
}

// Makes the folder and its missing parents with `mode` (less the umask), like `mkdir -p -m`.
void make_folders(const std::string& path, mode_t mode)
{
    // The search starts at 1 to skip a leading slash. "/a/b" makes "/a" first, then the search
    // finds no further slash, substr returns the whole path and the loop ends. Folders that exist
    // are passed over and keep their mode.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}

// Copies until zip_fread returns 0, the end of the entry. Read errors name the entry and write
// errors name the target file.
common::Error copy_entry(zip_file_t* entry, int fd, const std::string& name, const std::string& target)
{
    char buffer[65536];
    while (true) {
        const zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
        if (got < 0)
            return common::Error("cannot read zip entry " + quoted(name) + ": " + zip_file_strerror(entry));
        if (got == 0)
            return {};
        zip_int64_t done = 0;
        while (done < got) {
            const ssize_t wrote = ::write(fd, buffer + done, static_cast<size_t>(got - done));
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                return common::SystemError("write", target, errno);
            }
            done += wrote;
        }
    }
}

} // namespace

common::Error Unzip(const std::string& zip_path, const std::string& dest, const std::set<std::string>& listed)
{
    int code = 0;
    std::unique_ptr<zip_t, archive_closer> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
    if (!archive)
        return common::Error("open " + zip_path + ": " + zip_error_text(code));
    make_folders(common::CleanPath(dest), default_folder_mode);
    const std::string root = common::CleanPath(dest);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (raw_name == nullptr)
            return common::Error("cannot read the name of zip entry " + std::to_string(i) + " in " +
                                 zip_path);
        const std::string name = raw_name;
        // A leading "/" counts from the download folder; a name that climbs out is refused.
        const std::string target = common::CleanPath(root + "/" + name);
        // Comparing with root plus "/" matters: without the slash, "/x/set2" would pass as being
        // inside "/x/set".
        if (target != root && !target.starts_with(root + "/"))
            return common::Error("zip entry " + quoted(name) + " leaves the folder " + root);
        // The text after the root and its slash is what the index lists. An entry for the root
        // itself becomes ".", which the check below lets through as a folder.
        const std::string relative = target == root ? std::string(".") : target.substr(root.size() + 1);

        // The type bits in the mode serve only to recognise folders and are masked off on
        // creation. A recorded 0104777 & 0775 leaves 0775, and the umask may take away more.
        mode_t mode = 0;
        const bool has_mode = unix_mode(archive.get(), index, mode);
        const bool folder = name.ends_with("/") || (has_mode && S_ISDIR(mode));
        // A folder must be the root or lead to a listed file, while a file must be listed itself.
        // This runs before anything is created for the entry.
        if (folder ? relative != "." && !holds_listed(relative, listed) : listed.count(relative) == 0)
            return common::Error("zip entry " + quoted(name) + " is not listed in the index");

        std::unique_ptr<zip_file_t, entry_closer> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry)
            return common::Error("cannot open zip entry " + quoted(name) + ": " +
                                 zip_strerror(archive.get()));
        if (folder) {
            // A failure shows when a file is written into the folder.
            make_folders(target, (has_mode ? mode : default_folder_mode) & allowed_mode_bits);
            continue;
        }
        // Never through a link, and never creating the folder: it must be in the archive.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              (has_mode ? mode : default_file_mode) & allowed_mode_bits);
        if (fd < 0)
            return common::SystemError("open", target, errno);
        common::Error copied = copy_entry(entry.get(), fd, name, target);
        // Closed before either result is looked at, so the descriptor is released after a failed
        // copy too. The copy error is reported first.
        const int closed = ::close(fd);
        if (copied)
            return copied;
        if (closed != 0)
            return common::SystemError("close", target, errno);
        // release() hands over the entry so that its deleter does not close it a second time;
        // closing it here lets the result be checked.
        if (zip_fclose(entry.release()) != 0)
            return common::Error("cannot close zip entry " + quoted(name));
    }
    return {};
}

common::Error Unpack(const std::string& dest, const std::string& zip_path,
                     const std::set<std::string>& listed)
{
    Log("Unpacking %s into %s ...", zip_path, dest);
    return Unzip(zip_path, dest, listed);
}

} // namespace updater
