#pragma once

#include <string>

namespace zr {

// The one place that knows where the product is installed. The root is fixed;
// nothing moves it (tests bind-mount a private folder on it instead).
class predefined_paths {
public:
    predefined_paths();

    std::string get_opt_path() const;
    std::string get_bin_path() const;
    std::string get_etc_path() const;
    std::string get_var_path() const;
    std::string get_spool_path() const;
    std::string get_temp_path() const;
    std::string get_log_path() const;
    std::string get_monitor_path() const;

private:
    std::string root;
};

// Joins two path parts with exactly one "/" between them.
std::string join_path(const std::string& first, const std::string& second);

} // namespace zr
