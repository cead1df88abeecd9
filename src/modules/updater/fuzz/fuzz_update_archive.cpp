// A set archive as the server sends it, extracted into a fresh folder:
// whatever it holds, nothing may appear beside that folder.
#include "updater/log.h"
#include "updater/unpacker.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace fs = std::filesystem;
    static std::ostringstream quiet;
    updater::SetLogStream(&quiet);
    quiet.str({});
    static const fs::path area =
        fs::temp_directory_path() / ("hv-fuzz-archive-" + std::to_string(::getpid()));
    fs::remove_all(area);
    fs::create_directories(area);
    const fs::path zip = area / "current.zip";
    std::ofstream(zip, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const fs::path dest = area / "set.download";
    (void)updater::Unzip(zip.string(), dest.string(), {"a.txt", "sub/b.txt"});
    for (const auto& entry : fs::directory_iterator(area))
        if (entry.path() != zip && entry.path() != dest)
            std::abort();
    fs::remove_all(area);
    return 0;
}
