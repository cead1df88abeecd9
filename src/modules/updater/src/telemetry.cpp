/*
 * Uploads two lists of domains as gzip files when the sharing settings allow it. Run reads and
 * logs the settings, but only the recategorization flag leads to an upload. For each list,
 * uploadTelemetryFile packs the source into a temporary file, posts that file through the Service
 * and removes it on return. Run returns nothing, so failures show only in the log.
 */
#include "updater/telemetry.h"

#include "updater/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <zlib.h>

namespace updater {

namespace {

// Removes the packed copy on every way out.
struct temporary_file {
    std::string path;
    ~temporary_file()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

// Packs the whole source into `fd` as one gzip stream at the best
// compression, with no file name in its header. Counts the bytes read.
common::Error pack(int source, int fd, std::uint64_t& bytes_read)
{
    // On success the stream takes over the descriptor and gzclose closes it. On failure it still
    // belongs to this function, so either way the caller must not close it.
    gzFile packed = gzdopen(fd, "wb9");
    if (packed == nullptr) {
        ::close(fd);
        return common::Error("cannot start a gzip stream");
    }
    char buffer[65536];
    common::Error failure;
    while (true) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = common::Error(std::string("read: ") + std::strerror(errno));
            break;
        }
        if (got == 0)
            break;
        bytes_read += static_cast<std::uint64_t>(got);
        // gzwrite returns the number of uncompressed bytes it took and 0 on an error. A block has
        // at most 65536 bytes, so the casts lose nothing.
        if (gzwrite(packed, buffer, static_cast<unsigned>(got)) != static_cast<int>(got)) {
            failure = common::Error("gzip write failed");
            break;
        }
    }
    if (!failure)
        Log("Copied %v bytes into temporary gzip file", bytes_read);
    // Closing also closes the descriptor.
    if (gzclose(packed) != Z_OK && !failure)
        failure = common::Error("gzip close failed");
    // gzclose also writes the last compressed data, so the file is complete only if that call
    // succeeds too. An earlier failure is not replaced by one from closing.
    return failure;
}

} // namespace

TelemetryInfo NewTelemetryInfo(const Config& config)
{
    Log("Reading telemetry settings from %v...", SharingPath(config.Folders));
    return ReadTelemetryInfo(config.Folders);
}

TelemetryUploader::TelemetryUploader(const Config& config, std::shared_ptr<const Service> service)
    : config_(config), service_(std::move(service))
{
}

void TelemetryUploader::Run()
{
    Log(">>>");
    Log(">>> Uploading telemetry data");
    Log(">>>");
    const TelemetryInfo info = NewTelemetryInfo(config_);
    Log("\tUpload non categorized and recategorized domains: %v", info.UploadRecategorization);
    Log("\tUpload basic telemetry: %v", info.UploadTelemetryBasic);
    Log("\tUpload extended telemetry: %v", info.UploadTelemetryExtended);
    // The error can be dropped because uploadTelemetryFile has already logged the failure.
    if (info.UploadRecategorization)
        (void)uploadDomainsForCategorization();
}

// The second list is tried only when the first call returns no error, so a missing recategorized
// list also holds back the other one.
common::Error TelemetryUploader::uploadDomainsForCategorization()
{
    if (auto error = uploadTelemetryFile(config_.Folders.Etc + "/trelvik/recategorized_domains.json",
                                         "recategorized_domains"))
        return error;
    return uploadTelemetryFile(config_.Folders.Var + "/db/non_categorized.json", "non_categorized");
}

// The name becomes the last part of the URL path: "non_categorized" is posted to
// "/halvetra/telemetry/v1/non_categorized/".
common::Error TelemetryUploader::uploadTelemetryFile(const std::string& path, const std::string& name)
{
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        // The error is built before logging, because the log call may change errno.
        const auto error = common::SystemError("open", path, errno);
        Log("Failed to open file %v for reading, cannot continue", path);
        return error;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_source{source};
    Log("Opened file %v for reading", path);

    std::error_code ignored;
    // mkstemp replaces the six X characters in place, so this must be a writable string, and
    // afterwards it holds the real file name.
    std::string pattern =
        (std::filesystem::temp_directory_path(ignored) / "halvetra_telemetryXXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        const auto error = common::SystemError("create", pattern, errno);
        Log("Failed to create temporary gzip file with contents of %v", path);
        Log("Telemetry file was not uploaded");
        return error;
    }
    // Takes charge of the file right after its creation, so each return below deletes it.
    const temporary_file packed{pattern};
    Log("Created temporary file %v to be used as packed version of %v", packed.path, path);
    std::uint64_t bytes_read = 0;
    if (pack(source, fd, bytes_read)) {
        Log("Failed to create temporary gzip file with contents of %v", path);
        Log("Telemetry file was not uploaded");
        return {};
    }
    const std::string url = config_.Url("/halvetra/telemetry/v1/" + name + "/");
    Log("File to upload is %v", packed.path);
    // Upload opens the file again by its path. That works because pack has already flushed and
    // closed it.
    if (auto error = service_->Upload(packed.path, url)) {
        Log("Warning: upload failed, error %v", error);
        return error;
    }
    Log("Upload succeeded");
    return {};
}

} // namespace updater
