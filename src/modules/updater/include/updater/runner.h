#pragma once

#include "common/error.h"
#include "updater/config.h"
#include "updater/product.h"
#include "updater/set_updater.h"
#include "updater/telemetry.h"

#include <memory>
#include <vector>

namespace updater {

// Exit statuses of `update`.
enum class ExitStatus : int {
    Updated = 0,    // at least one set was installed
    BadCommand = 2, // an undefined option, or help asked for
    UpToDate = 10,  // the run succeeded and installed nothing
    Failed = 50,    // a step failed
    Busy = 75,      // another run holds the run lock
};

class Runner {
public:
    explicit Runner(const Config& config);

    // Version check, telemetry, then the sets in their order; the first
    // failing set ends the run. Updated when at least one set was installed.
    common::Result<bool> Run(bool force);

private:
    std::shared_ptr<const Service> service_;
    ProductUpdater product_;
    std::vector<std::unique_ptr<Updater>> sets_; // in run order
    TelemetryUploader telemetry_;
};

// The run lock <var>/run/update.lock, held until the object goes.
class RunLock {
public:
    // Busy set when another process holds it.
    static common::Result<RunLock> Acquire(const std::string& path, bool& busy);

    RunLock() = default;
    RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

private:
    explicit RunLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace updater
