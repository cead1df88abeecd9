#pragma once

// What tests and benchmarks of the assembled filter share: the sample install
// root (configuration and definitions) laid out in a private folder, and a
// policy-engine logger that drops everything.

#include "policy/processors.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace hv_test {

class quiet_logger : public br::ilogger {
public:
    void request_processing_error(const char*) override {}
    void response_processing_error(const char*) override {}
    void ldap_search_timeouted(const std::string&) override {}
    void ldap_search_error(const std::string&) override {}
    void user_matched(const std::string&, const std::string&, const std::wstring&, const std::string&,
                      std::uint64_t, std::uint64_t) override
    {
    }
};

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
