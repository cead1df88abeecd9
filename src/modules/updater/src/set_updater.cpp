/*
 * Brings one definition set up to date: it fetches the remote index, decides whether the installed
 * set is still good, fetches and checks the archive, and swaps the new folder in. The work is done
 * in a ".download" folder beside the live one, and the former set is kept as ".bak". Update fixes
 * the order, because each step uses the files that the one before left in the download folder. An
 * error ends the run there, so a set that fails a check is not deployed.
 */
#include "updater/set_updater.h"

#include "updater/log.h"
#include "updater/unpacker.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {

namespace {

// Ties each kind to its folder name, log banner and validator kind. The folder name goes into the
// local path as well as both URLs, so changing it moves the installed set and the address it is
// fetched from.
constexpr std::array<SetDescription, 6> sets{{
    {SetKind::AdBlock, "adblock", ">>> Updating AdBlock definition files", ValidatorKind::EasyList},
    {SetKind::Privacy, "privacy", ">>> Updating Privacy definition files", ValidatorKind::EasyList},
    {SetKind::Category, "categories", ">>> Updating Categories definition files", ValidatorKind::Category},
    {SetKind::Iwf, "iwf", ">>> Updating IWF definition files", ValidatorKind::Iwf},
    {SetKind::YouTube, "youtube", ">>> Updating yt definition files", ValidatorKind::EasyList},
    {SetKind::CtiRu, "ctiru", ">>> Updating CTIRU definition files", ValidatorKind::CtiRu},
}};

// Whatever kind of object it is, as long as its status can be read.
bool exists(const std::string& path)
{
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A path that does not exist is no error for remove_all, so this succeeds when there is nothing to
// remove.
common::Error remove_tree(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        return common::Error("remove " + path + ": " + error.message());
    return {};
}

// rename replaces a target folder only if that folder is empty, so callers must clear the target
// first. It also works only within one file system, which holds for the sibling folders used here.
common::Error rename_folder(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return common::Error("rename " + from + " " + to + ": " + std::strerror(errno));
    return {};
}

// "2019-03-05 14:03:07 +0100 CET" in local time.
std::string local_time(std::int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&when, &local);
    // strftime returns 0 when the text does not fit, which would give an empty string.
    char text[64];
    const auto size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
    return std::string(text, size);
}

// Creates or truncates the target and copies in blocks of up to 64 KiB, going on after partial
// writes and interrupted calls. A failed copy leaves the partial target behind.
common::Error copy_file(const std::string& source, const std::string& target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return common::SystemError("open", source, errno);
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_in{in};
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return common::SystemError("open", target, errno);
    char buffer[65536];
    common::Error failure;
    while (!failure) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = common::SystemError("read", source, errno);
            break;
        }
        if (got == 0)
            break;
        // A write error leaves only this inner loop; the outer loop then ends because its
        // condition tests failure.
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                failure = common::SystemError("write", target, errno);
                break;
            }
            done += wrote;
        }
    }
    // The output is closed by hand, not by a guard, because some write errors show up only at
    // close. An earlier failure is kept as the more useful one.
    if (::close(out) != 0 && !failure)
        failure = common::SystemError("close", target, errno);
    return failure;
}

} // namespace

// A kind without a row in the table gets the first one, AdBlock, so a new kind needs its row here.
const SetDescription& DescribeSet(SetKind kind)
{
    for (const auto& set : sets)
        if (set.kind == kind)
            return set;
    return sets.front();
}

// The checks run from cheap to costly, and the first that applies decides: the force flag, a
// missing installed index, a checksum mismatch in the installed files, then the timestamps.
bool NeedsUpdate(bool force, const Subscriptions& remote, const std::optional<Subscriptions>& installed)
{
    if (force) {
        Log("Need to update as 'force' flag is set");
        return true;
    }
    if (!installed) {
        Log("Need to update as existing subscriptions file is invaid");
        return true;
    }
    // The folder comes from the path the index was read from, so "/x/privacy/current.xml" checks
    // the files in "/x/privacy".
    const std::string folder = std::filesystem::path(installed->Path).parent_path().string();
    // Validate returns an error object, so a true condition means that a file is unreadable or
    // differs from its checksum.
    if (installed->Validate(folder)) {
        Log("Need to update as current definition files are invalid");
        return true;
    }
    Log("Local definition files timestamp is %d (%s)", installed->CreationDate,
        local_time(installed->CreationDate));
    Log("Remote definition files timestamp is %d (%s)", remote.CreationDate, local_time(remote.CreationDate));
    // Tests for equality, not for newer: with 200 installed and 100 on the server the set is still
    // replaced, so the server can go back to an earlier set.
    if (installed->CreationDate == remote.CreationDate) {
        Log("Locally installed definition files are up-to-date, no need to update.");
        return false;
    }
    Log("Locally installed definition files are out-of-date, need to update");
    return true;
}

// The folder paths build on each other: data_dir_ reads set_, and temp_dir_ and bak_dir_ read
// data_dir_, so the members must be declared in that order. With Var "/v" and the privacy set they
// are "/v/spool/privacy", the same with ".download", and the same with ".bak".
Updater::Updater(const Config& config, SetKind kind, std::shared_ptr<const Service> service,
                 std::unique_ptr<Validator> validator)
    : set_(DescribeSet(kind)), data_dir_(config.Folders.Var + "/spool/" + set_.folder),
      temp_dir_(data_dir_ + ".download"), bak_dir_(data_dir_ + ".bak"),
      xml_url_(config.Url("/halvetra/7/" + std::string(set_.folder) + "/current/xml/")),
      zip_url_(config.Url("/halvetra/7/" + std::string(set_.folder) + "/current/zip/")),
      service_(std::move(service)), validator_(std::move(validator))
{
}

common::Result<bool> Updater::Run(bool force)
{
    Log(">>>");
    Log(set_.banner);
    Log(">>>");
    Log("\tdata_dir => %s", data_dir_);
    Log("\ttemp_dir => %s", temp_dir_);
    Log("\txml_url  => %s", xml_url_);
    Log("\tzip_url  => %s", zip_url_);
    return Update(force);
}

// Must run before retrieve, which reads the installed index from data_dir_. Without it the missing
// folder would look like a first installation, and Deploy would find no custom.txt to carry over.
// It does nothing while a live folder exists, so an ordinary backup stays where it is.
common::Error Updater::restore_backup()
{
    if (exists(data_dir_) || !exists(bak_dir_))
        return {};
    // A run ended between moving the set aside and moving the new one in.
    Log("Restoring definition files from %s into %s", bak_dir_, data_dir_);
    if (auto error = rename_folder(bak_dir_, data_dir_)) {
        Log("Cannot rename %s directory to %s", bak_dir_, data_dir_);
        return error;
    }
    return {};
}

// The value is true when a new set was deployed and false when the installed one is current; on an
// error it is false as well, so callers must look at the error first.
common::Result<bool> Updater::Update(bool force)
{
    if (auto error = restore_backup())
        return {false, error};
    auto retrieved = retrieve(force);
    if (retrieved.error)
        return retrieved;
    if (!retrieved.value) {
        Log("Definition files are up-to-date");
        return false;
    }
    if (auto error = Verify())
        return {false, error};
    if (auto error = Deploy())
        return {false, error};
    return true;
}

// Returns true when temp_dir_ holds a complete, checked set. When no update is needed, the folder
// stays behind with the fetched index, and the next run removes it as stale.
common::Result<bool> Updater::retrieve(bool force)
{
    Log("Updating definition files in %s (forced set to %v) ...", data_dir_, force);
    // mkdir below fails on an existing path, and leftovers of an earlier run must not mix with the
    // new set.
    if (exists(temp_dir_)) {
        Log("Removing stale download directory %s", temp_dir_);
        if (auto error = remove_tree(temp_dir_))
            return {false, error};
        Log("Successfully removed stale download directory %s", temp_dir_);
    }
    if (::mkdir(temp_dir_.c_str(), 0777) != 0)
        return {false, common::SystemError("mkdir", temp_dir_, errno)};

    const std::string xml_path = temp_dir_ + "/current.xml";
    if (auto error = service_->Download(xml_url_, xml_path))
        return {false, error};
    auto remote = NewSubscriptions(xml_path);
    if (remote.error) {
        Log("Definition file '%s' is invalid and cannot be loaded", xml_path);
        return {false, remote.error};
    }
    std::optional<Subscriptions> installed;
    // A missing or broken local index is not an error here: it leaves the optional empty, and
    // NeedsUpdate answers that with an update.
    if (auto local = NewSubscriptions(data_dir_ + "/current.xml"); !local.error)
        installed = std::move(local.value);
    if (!NeedsUpdate(force, remote.value, installed))
        return false;

    Log("Updating definition files...");
    const std::string zip_path = temp_dir_ + "/current.zip";
    if (auto error = service_->Download(zip_url_, zip_path))
        return {false, error};
    // Unzip looks up cleaned entry names in this set, so the listed names go through the same
    // cleaning. The error part can be ignored because parsing the index already refused each name
    // that fails the check.
    std::set<std::string> listed;
    for (const auto& definition : remote.value.Definitions)
        listed.insert(CleanDefinitionName(definition.Name).value);
    if (auto error = Unpack(temp_dir_, zip_path, listed))
        return {false, error};
    Log("Successfully unpacked %s file, validating XML->ZIP subscriptions...", zip_path);
    // Unpack refuses entries the index does not list; this catches the opposite case, listed files
    // that are absent or differ. The archive is deleted afterwards so that it does not move into
    // the live folder with the set.
    if (auto error = remote.value.Validate(temp_dir_))
        return {false, error};
    ::unlink(zip_path.c_str());
    return true;
}

// Reads the index again from disk and repeats the checksums, so the validator runs on the files
// that Deploy is about to move. The first bad definition ends the run while the live folder is
// still untouched.
common::Error Updater::Verify()
{
    Log("Verifying definition files by running engine in %s", temp_dir_);
    auto index = NewSubscriptions(temp_dir_ + "/current.xml");
    if (index.error)
        return index.error;
    Log("Created subscriptions from %s, validating checksums...", index.value.Path);
    if (auto error = index.value.Validate(temp_dir_))
        return error;
    for (const auto& definition : index.value.Definitions) {
        const std::string path = temp_dir_ + "/" + definition.Name;
        if (auto error = validator_->Validate(path)) {
            Log("Cannot verify definition %s at %s using engine...", definition.Name, path);
            return error;
        }
    }
    Log("All definition files are verified by running engine in %s", temp_dir_);
    return {};
}

// Needs a verified temp_dir_. After success that folder no longer exists under its own name,
// because it has become data_dir_.
common::Error Updater::Deploy()
{
    Log("Deploying definition files from %s into %s", temp_dir_, data_dir_);
    // The swap replaces the whole folder, so custom.txt has to be copied into the new one first or
    // it would end up only in the backup. The copy overwrites a file of the same name from the
    // archive.
    const std::string custom = data_dir_ + "/custom.txt";
    if (exists(custom)) {
        Log("Copying custom.txt file from %s to %s...", custom, temp_dir_ + "/custom.txt");
        if (auto error = copy_file(custom, temp_dir_ + "/custom.txt"))
            return error;
    }
    if (!exists(data_dir_)) {
        // A first installation: there is nothing to keep as a backup.
        if (auto error = rename_folder(temp_dir_, data_dir_)) {
            Log("Cannot rename %s directory to %s", temp_dir_, data_dir_);
            return error;
        }
        Log("Definition files from %s successfully deployed into %s", temp_dir_, data_dir_);
        return {};
    }
    // Only one backup is kept, and it must go before the live folder can be renamed to its name.
    if (exists(bak_dir_)) {
        Log("Removing previous bak folder %s...", bak_dir_);
        if (auto error = remove_tree(bak_dir_))
            return error;
    }
    // From here until the next rename succeeds there is no live folder. A run that stops in
    // between is repaired by restore_backup at the start of the next one.
    if (auto error = rename_folder(data_dir_, bak_dir_)) {
        Log("Cannot rename %s directory to %s", data_dir_, bak_dir_);
        return error;
    }
    if (auto error = rename_folder(temp_dir_, data_dir_)) {
        Log("PANIC CRITICAL: Cannot rename %s directory to %s", temp_dir_, data_dir_);
        // The filter must find a set at its next reload: the previous one goes back at once.
        if (!rename_folder(bak_dir_, data_dir_))
            Log("Restored definition files from %s into %s", bak_dir_, data_dir_);
        else
            Log("Cannot rename %s directory to %s", bak_dir_, data_dir_);
        // The first error is returned even when the old set was put back, because the update
        // itself did not happen.
        return error;
    }
    Log("Definition files from %s successfully deployed into %s", temp_dir_, data_dir_);
    return {};
}

} // namespace updater
