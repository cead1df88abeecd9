/*
 * Turns a list of names and contents into a zip file with libzip, replacing the contents of an
 * existing archive. The add calls only register entries; zip_close reads the contents and writes
 * the file, so the entries must stay alive and unchanged until then.
 */
#pragma once

// Writes small zip archives for tests (link PkgConfig::LIBZIP).

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

namespace hv_test {

struct zip_entry {
    std::string name;
    std::string content;
    // Unix mode recorded for the entry; 0 records none.
    unsigned mode = 0;
};

inline void write_zip(const std::string& path, const std::vector<zip_entry>& entries)
{
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr)
        throw std::runtime_error("cannot create zip " + path);
    for (const auto& entry : entries) {
        zip_int64_t index;
        // A trailing slash marks a folder, whose content is ignored.
        if (!entry.name.empty() && entry.name.back() == '/') {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            // A repeated file name replaces the earlier entry.
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0)
            throw std::runtime_error("cannot add " + entry.name);
        if (entry.mode != 0) {
            const unsigned type = entry.name.back() == '/' ? S_IFDIR : S_IFREG;
            // The Unix mode sits in the upper 16 bits: a file with 0644 becomes 0100644, stored as
            // 0x81A40000.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             (type | entry.mode) << 16);
        }
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("cannot write zip " + path);
}

} // namespace hv_test
