/*
 * Pins the printed name of each module type listed and the starting values of a new object_info.
 * It also checks that the outcome of a check can be copied into that record with its fields
 * intact.
 */
#include "policy/object_info.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

TEST(module_type, printed_names)
{
    // The named values are single bits, doubling from 2 to 8388608. The last three rows are 0 and
    // two sums of bits, which print as unknown and are not split into several names.
    const struct {
        std::int32_t value;
        const char* name;
    } rows[] = {
        {2, "none"},
        {4, "adblock"},
        {8, "privacy"},
        {16, "heuristics"},
        {32, "iwf"},
        {64, "safe_search"},
        {128, "enforce_safety_mode"},
        {256, "phrases"},
        {512, "adult_image"},
        {1024, "categories"},
        {2048, "custom_categories"},
        {4096, "sanitation"},
        {8192, "content_type"},
        {16384, "charset"},
        {32768, "encoding"},
        {65536, "filename"},
        {131072, "filetype"},
        {262144, "filesize"},
        {524288, "apps"},
        {1048576, "skip_sslbump"},
        {2097152, "dynamic_categories"},
        {4194304, "ctiru"},
        {8388608, "youtube_guard"},
        {0, "unknown"},
        {3, "unknown"},
        {1024 | 2048, "unknown"},
    };
    for (const auto& row : rows) {
        std::ostringstream out;
        out << static_cast<br::module_type>(row.value);
        EXPECT_EQ(out.str(), row.name) << row.value;
    }
}

TEST(object_info, new_record_and_copy_of_the_deciding_check)
{
    const br::object_info fresh;
    EXPECT_EQ(fresh.incident_id, 0u);
    EXPECT_EQ(fresh.categories, 0u);
    EXPECT_FALSE(fresh.trusted);
    // 63 is the six lowest bits set.
    EXPECT_EQ(fresh.scan_flags, 63u);
    EXPECT_EQ(fresh.timing, 0u);
    EXPECT_EQ(fresh.scan_info.module, br::module_type::none);
    EXPECT_EQ(fresh.scan_info.duration, 0u);

    // Filled by position, so this line depends on the declared order of the fields: module,
    // duration, result text, details, debug text.
    br::scan_info decided{br::module_type::sanitation, 7, "rule", "details", "debug"};
    br::object_info info;
    info.scan_info = decided;
    EXPECT_EQ(info.scan_info.module, br::module_type::sanitation);
    EXPECT_EQ(info.scan_info.duration, 7u);
    EXPECT_EQ(info.scan_info.result_text, "rule");
    EXPECT_EQ(info.scan_info.result_details, "details");
    EXPECT_EQ(info.scan_info.debug_text, "debug");
}

} // namespace
