/*
 * Tunes the allocator first, then runs the daemon and returns its status.
 */
#include "hvicapd/allocator.h"
#include "hvicapd/daemon_unix.h"

int main(int argc, char** argv)
{
    hv::tune_allocator();
    return hv::daemon_main(argc, argv);
}
