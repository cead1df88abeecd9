/*
 * Runs one update from start to end and provides the lock that keeps two runs apart. A failed
 * version check ends the run before telemetry and the sets; telemetry has no result to check.
 * Runner does not take the lock itself.
 */
#include "updater/runner.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace updater {

namespace {

constexpr SetKind run_order[] = {SetKind::AdBlock, SetKind::Privacy, SetKind::Category,
                                 SetKind::Iwf,     SetKind::YouTube, SetKind::CtiRu};

} // namespace

// Members are initialised in declaration order, so service_ must stay declared before product_ and
// telemetry_, which copy the pointer.
Runner::Runner(const Config& config)
    : service_(std::make_shared<const Service>(config)), product_(config, service_),
      telemetry_(config, service_)
{
    for (const SetKind kind : run_order)
        sets_.push_back(std::make_unique<Updater>(config, kind, service_,
                                                  NewValidator(DescribeSet(kind).validator, config)));
}

common::Result<bool> Runner::Run(bool force)
{
    if (auto error = product_.Run())
        return {false, error};
    telemetry_.Run();
    bool updated = false;
    for (const auto& set : sets_) {
        auto result = set->Run(force);
        // Sets installed before the failure stay installed, and the value beside the error still
        // tells whether there were any.
        if (result.error)
            return {updated, result.error};
        updated = updated || result.value;
    }
    return updated;
}

common::Result<RunLock> RunLock::Acquire(const std::string& path, bool& busy)
{
    busy = false;
    // Close-on-exec matters because a child inheriting the descriptor would keep the lock held
    // after this process closes it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return {RunLock(), common::SystemError("open", path, errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno.
        const int error_number = errno;
        ::close(fd);
        busy = error_number == EWOULDBLOCK;
        return {RunLock(), common::SystemError("lock", path, error_number)};
    }
    return RunLock(fd);
}

RunLock& RunLock::operator=(RunLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RunLock::~RunLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace updater
