#include "hvicapd/daemon_unix.h"

int main(int argc, char** argv)
{
    return hv::daemon_main(argc, argv);
}
