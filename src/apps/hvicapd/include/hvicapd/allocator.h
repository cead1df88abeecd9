#pragma once
// How the daemon keeps the C library's allocator from holding memory it no
// longer uses: a busy daemon frees most of what each transaction, each event
// batch and each list build allocated, but the allocator keeps freed pages
// mapped, spread over one arena per thread (about 130 MB after 100,000
// transactions with EasyList and EasyPrivacy, where 45 MB are in use).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hv {

// A fixed size from which blocks are mapped on their own, and how much free
// space an arena keeps at its top between trims. Called before the first
// thread starts.
void tune_allocator();

// Hands freed pages back to the system every `interval` until destroyed.
class allocator_trimmer {
public:
    explicit allocator_trimmer(std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~allocator_trimmer();
    allocator_trimmer(const allocator_trimmer&) = delete;
    allocator_trimmer& operator=(const allocator_trimmer&) = delete;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace hv
