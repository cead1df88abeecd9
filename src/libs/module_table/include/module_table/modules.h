#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Every module that can decide a transaction, once: the identifier (also its
// name in the filter daemon's texts and event files), its single bit (the
// activity mask of the monitor settings uses the same bits) and the name the
// management side shows in the access log and the databases. A new check
// that decides transactions adds one row here.
#define HV_MODULE_TABLE(X)                                                                                   \
    X(none, 0x2, "clean")                                                                                    \
    X(adblock, 0x4, "adblock")                                                                               \
    X(privacy, 0x8, "privacy")                                                                               \
    X(heuristics, 0x10, "adult_heuristics")                                                                  \
    X(iwf, 0x20, "unused1")                                                                                  \
    X(safe_search, 0x40, "safe_search")                                                                      \
    X(enforce_safety_mode, 0x80, "safe_youtube")                                                             \
    X(phrases, 0x100, "adult_phrases")                                                                       \
    X(adult_image, 0x200, "adult_image")                                                                     \
    X(categories, 0x400, "categories")                                                                       \
    X(custom_categories, 0x800, "custom")                                                                    \
    X(sanitation, 0x1000, "http_sanitation")                                                                 \
    X(content_type, 0x2000, "content_content_type")                                                          \
    X(charset, 0x4000, "content_charset")                                                                    \
    X(encoding, 0x8000, "content_transfer_encoding")                                                         \
    X(filename, 0x10000, "content_file_name")                                                                \
    X(filetype, 0x20000, "content_file_type")                                                                \
    X(filesize, 0x40000, "content_file_size")                                                                \
    X(apps, 0x80000, "apps")                                                                                 \
    X(skip_sslbump, 0x100000, "skip_sslbump")                                                                \
    X(dynamic_categories, 0x200000, "categories_dynamic")                                                    \
    X(ctiru, 0x400000, "ctiru")                                                                              \
    X(youtube_guard, 0x800000, "durozed")

namespace module_table {

struct module_row {
    std::int64_t bit;
    std::string_view filter_name; // the filter daemon's texts and event files
    std::string_view log_name;    // the access log and the databases
};

#define HV_MODULE_ROW(id, bit, log_name) module_row{bit, #id, log_name},
inline constexpr std::array rows = {HV_MODULE_TABLE(HV_MODULE_ROW)};
#undef HV_MODULE_ROW

// The row of a bit; null for a value no module has.
constexpr const module_row* find(std::int64_t bit)
{
    for (const auto& row : rows) {
        if (row.bit == bit) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace module_table
