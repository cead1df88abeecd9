#pragma once

// The sample install root (configuration and definitions) laid out in a
// private folder, for tests and benchmarks of the assembled filter.

#include <filesystem>
#include <fstream>
#include <string>

namespace hv_test {

// Lays the sample install root out in `root` (emptied first): etc and
// var/spool from the fixtures, var/temp, and an empty ICU data file in bin.
inline void lay_out_sample_root(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "var" / "temp");
    fs::copy(fs::path(HV_FIXTURES_DIR) / "etc_sample", root / "etc", fs::copy_options::recursive);
    fs::copy(fs::path(HV_FIXTURES_DIR) / "spool_sample", root / "var" / "spool", fs::copy_options::recursive);
    std::ofstream(root / "bin" / "icudt51l.dat") << "";
}

} // namespace hv_test
