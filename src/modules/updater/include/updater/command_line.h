#pragma once

#include <string>
#include <vector>

namespace updater {

struct UpdateCommandLine {
    bool force = false;
    // Set when the program must end now with status 2 after printing `message`.
    bool exit = false;
    std::string message;
};

// "-force", "--force", "-force=true|false" (and the other boolean spellings
// 1, t, T, TRUE, True, 0, f, F, FALSE, False); parsing stops at the first
// argument that is not an option, or after "--". "-h", "-help", an undefined
// option or a malformed one give the usage text.
UpdateCommandLine ParseUpdateCommandLine(const std::string& program, const std::vector<std::string>& args);

} // namespace updater
