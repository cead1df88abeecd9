/*
 * Fetches the server's version record into a file under the Var folder, decodes it and compares it
 * with the running version. Run calls Update and logs the outcome; a newer record only brings a
 * warning and still counts as success, while a failed download or decoding is returned as an
 * error.
 */
#include "updater/product.h"

#include "updater/log.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {

namespace {

// Comes only with an error; Run tests the error first, so this value never reaches the comparison
// or the warning.
constexpr const char* unknown_version = "0.0.0.0";

} // namespace

ProductUpdater::ProductUpdater(const Config& config, std::shared_ptr<const Service> service)
    : config_(config), service_(std::move(service))
{
}

common::Result<std::string> ProductUpdater::Update()
{
    const std::string path = config_.Folders.Var + "/log/halvetra.version";
    const std::string url = config_.Url("/halvetra/version/" + config_.Info.Distrib + "/");
    struct stat info {};
    // The old record goes before the download, so a failed request can't leave an earlier version
    // under this path.
    if (::stat(path.c_str(), &info) == 0) {
        Log("Removing status file '%s'...", path);
        if (::unlink(path.c_str()) != 0)
            return {unknown_version, common::SystemError("remove", path, errno)};
    }
    if (auto error = service_->Download(url, path))
        return {unknown_version, error};
    Log("Reading version info from %s...", path);
    auto text = common::ReadWholeFile(path);
    if (text.error)
        return {unknown_version, text.error};
    auto document = common::ParseJson(text.value);
    if (document.error)
        return {unknown_version, document.error};
    CurrentVersion record;
    if (auto error = common::DecodeJson(document.value, record))
        return {unknown_version, error};
    Log("\tLatest Distrib: '%s'", record.Id);
    Log("\tLatest Version: '%s'", record.Current);
    return record.Current;
}

common::Error ProductUpdater::Run()
{
    Log("Checking if a new version of the product is available (current version is '%s')...",
        config_.Info.Version);
    auto latest = Update();
    if (latest.error)
        return latest.error;
    // Tests equality, not order: with 2.1 installed and 2.0 published, the warning appears too.
    if (latest.value == config_.Info.Version) {
        Log("Your product version is up-to-date.");
        return {};
    }
    Log("WARNING:");
    Log("WARNING: new version %s is available. Please upgrade at %s.", latest.value, config_.Website);
    Log("WARNING:");
    return {};
}

} // namespace updater
