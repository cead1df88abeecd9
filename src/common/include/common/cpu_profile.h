#pragma once

#include "common/error.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace common {

// Samples the process's own processor use into a file until it is destroyed:
// one line per tenth of a second, "<elapsed ms> <user ms> <system ms>", the
// two last counted since the process started.
class CpuProfile {
public:
    // Creates (or truncates) the file, mode 0640, and starts sampling.
    static Result<std::unique_ptr<CpuProfile>> Start(const std::string& path);

    explicit CpuProfile(int fd);
    ~CpuProfile();
    CpuProfile(const CpuProfile&) = delete;
    CpuProfile& operator=(const CpuProfile&) = delete;

private:
    void sample_until_stopped();

    int fd_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread sampler_;
};

} // namespace common
