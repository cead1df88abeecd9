/*
 * Builds the product's directory names as plain strings under one fixed root; nothing here checks
 * or creates a directory. The spool, temp, log and monitor paths are derived from the var path, so
 * a change to var moves all four.
 */
#include "kernel_daemon/predefined_paths.h"

namespace zr {

std::string join_path(const std::string& first, const std::string& second)
{
    // Returning `second` untouched keeps a relative path relative; a slash put before it would
    // make it absolute.
    if (first.empty())
        return second;
    if (first.back() == '/')
        return first + second;
    return first + "/" + second;
}

predefined_paths::predefined_paths() : root("/opt/halvetra") {}

std::string predefined_paths::get_opt_path() const
{
    return root;
}
std::string predefined_paths::get_bin_path() const
{
    return join_path(root, "bin");
}
std::string predefined_paths::get_etc_path() const
{
    return join_path(root, "etc");
}
std::string predefined_paths::get_var_path() const
{
    return join_path(root, "var");
}
std::string predefined_paths::get_spool_path() const
{
    return join_path(get_var_path(), "spool");
}
std::string predefined_paths::get_temp_path() const
{
    return join_path(get_var_path(), "temp");
}
std::string predefined_paths::get_log_path() const
{
    return join_path(get_var_path(), "log");
}
std::string predefined_paths::get_monitor_path() const
{
    return join_path(get_var_path(), "monitor");
}

} // namespace zr
