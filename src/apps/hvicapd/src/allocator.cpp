#include "hvicapd/allocator.h"

#include <malloc.h>

namespace hv {

void tune_allocator()
{
    // Blocks of a megabyte and more (a batch of events, a large body) are
    // mapped on their own and go back to the system when freed; left to
    // itself the threshold rises to 32 MB and such blocks stay in the arenas.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Up to 2 MB free at the top of an arena stay there between trims: a
    // transaction frees its body and its rewritten page (each up to a
    // megabyte) just before the next one allocates them again, and handing
    // the pages back at each free (the fixed threshold above leaves this one
    // at 128 KB) made every page of a large body fault in afresh. The trimmer
    // still gives them back once a second.
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

allocator_trimmer::allocator_trimmer(std::chrono::milliseconds interval)
{
    thread_ = std::thread([this, interval] {
        std::unique_lock<std::mutex> guard(lock_);
        while (!wake_.wait_for(guard, interval, [this] { return stopping_; })) {
            guard.unlock();
            // Free pages inside the arenas too, not only at their tops: the
            // list builds and the event batches leave many behind.
            ::malloc_trim(0);
            guard.lock();
        }
    });
}

allocator_trimmer::~allocator_trimmer()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

} // namespace hv
