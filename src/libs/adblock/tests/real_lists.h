#pragma once
// Where the tests and benchmarks find Debian's copies of the two big public
// lists (package webext-ublock-origin-firefox). HV_ADBLOCK_LISTS_DIR points
// at a folder holding easylist.txt and easyprivacy.txt, e.g. one the bench
// script unpacked; otherwise the installed package's folder is used.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace adblock_test {

inline std::string real_lists_dir()
{
    if (const char* dir = std::getenv("HV_ADBLOCK_LISTS_DIR"); dir && *dir)
        return dir;
    return "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
           "assets/thirdparties/easylist";
}

inline bool real_lists_present()
{
    auto dir = std::filesystem::path(real_lists_dir());
    return std::filesystem::is_regular_file(dir / "easylist.txt") &&
           std::filesystem::is_regular_file(dir / "easyprivacy.txt");
}

} // namespace adblock_test
