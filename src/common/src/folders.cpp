/*
 * Works out the daemon's folders and its build identity from values fixed at build time. The
 * system name picks the root under which bin, etc and var are placed, and the identity is split
 * from one string joined by dashes.
 */
#include "common/folders.h"

#include "kernel_daemon/predefined_paths.h"

#include <vector>

#if !defined(HV_BUILD_IDENTITY) || !defined(HV_DEVELOPMENT_ROOT)
#error "the build sets HV_BUILD_IDENTITY and HV_DEVELOPMENT_ROOT"
#endif

namespace common {

namespace {

std::string join(const std::string& root, const char* leaf)
{
    return zr::join_path(root, leaf);
}

} // namespace

Folders ConstructFolders(std::string_view system)
{
    const std::string root =
        system == development_system ? HV_DEVELOPMENT_ROOT : zr::predefined_paths().get_opt_path();
    return Folders{join(root, "bin"), join(root, "etc"), join(root, "var"), std::string(system)};
}

BuildIdentity ParseBuildIdentity(std::string_view build)
{
    std::vector<std::string> pieces;
    std::string_view rest = build;
    while (true) {
        const auto dash = rest.find('-');
        // Without a dash left, substr takes the whole rest, so the last piece is stored before the
        // loop ends.
        pieces.emplace_back(rest.substr(0, dash));
        if (dash == std::string_view::npos)
            break;
        rest.remove_prefix(dash + 1);
    }
    // Fewer than four pieces give the default identity as a whole, never a mix. Empty pieces
    // count, and a fifth or later one is ignored: "1-a-b-c-d" drops "d".
    if (pieces.size() < 4)
        return BuildIdentity{"0.0.0.0", "amd64", std::string(development_system),
                             std::string(development_system)};
    return BuildIdentity{pieces[0], pieces[1], pieces[2], pieces[3]};
}

BuildIdentity CurrentBuildIdentity()
{
    return ParseBuildIdentity(HV_BUILD_IDENTITY);
}

} // namespace common
