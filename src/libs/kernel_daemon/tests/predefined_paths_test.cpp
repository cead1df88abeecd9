/*
 * Pins the absolute folder paths that a default-built object reports, and the way a file name is
 * joined to one of them.
 */
#include "kernel_daemon/predefined_paths.h"

#include <gtest/gtest.h>

TEST(predefined_paths, names_every_folder_under_the_fixed_root)
{
    const zr::predefined_paths paths;
    EXPECT_EQ(paths.get_opt_path(), "/opt/halvetra");
    EXPECT_EQ(paths.get_bin_path(), "/opt/halvetra/bin");
    EXPECT_EQ(paths.get_etc_path(), "/opt/halvetra/etc");
    EXPECT_EQ(paths.get_var_path(), "/opt/halvetra/var");
    EXPECT_EQ(paths.get_spool_path(), "/opt/halvetra/var/spool");
    EXPECT_EQ(paths.get_temp_path(), "/opt/halvetra/var/temp");
    EXPECT_EQ(paths.get_log_path(), "/opt/halvetra/var/log");
    EXPECT_EQ(paths.get_monitor_path(), "/opt/halvetra/var/monitor");
    EXPECT_EQ(zr::join_path(paths.get_log_path(), "error.log"), "/opt/halvetra/var/log/error.log");
    // A separator is added only where the folder lacks one: "/a/" gives "/a/b", not "/a//b".
    EXPECT_EQ(zr::join_path("/a/", "b"), "/a/b");
}
