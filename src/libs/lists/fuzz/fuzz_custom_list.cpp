// Feeds arbitrary bytes to the custom-list reader as one list file and checks
// that every line piece a line reader would see is found again.
#include "lists/custom_lists.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A private folder for the run, removed at exit.
struct scratch {
    fs::path root = fs::temp_directory_path() / ("fuzz_custom_list_" + std::to_string(::getpid()));
    fs::path category = root / "category";
    scratch() { fs::create_directories(category); }
    ~scratch()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const fs::path& folder()
{
    static const scratch s;
    return s.category;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(folder() / "domains", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto engine = domains::txt::factory::get_engine({folder().string()});
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::string_view piece = bytes.substr(pos, fast_search::max_line);
        if (const auto lf = piece.find('\n'); lf != std::string_view::npos) {
            piece = piece.substr(0, lf + 1);
        }
        pos += piece.size();
        const auto line = fast_search::strip(piece);
        if (line.empty()) {
            continue;
        }
        const auto found = engine->analyze(std::string(line));
        if (found.domain != line || found.category != "category") {
            __builtin_trap();
        }
    }
    return 0;
}
