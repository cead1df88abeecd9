#pragma once

#include "localization/factory.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace html_test {

// A codec factory over Debian's built-in ICU data; the data file it wants is
// a placeholder in a private folder, removed once the factory is made.
inline std::shared_ptr<localization::factory> codecs()
{
    static const auto f = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("hv_html_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "icudt51l.dat") << "placeholder";
        auto made = std::make_shared<localization::factory>((dir / "icudt51l.dat").wstring());
        std::filesystem::remove_all(dir);
        return made;
    }();
    return f;
}

inline std::shared_ptr<const std::string> bytes(std::string s)
{
    return std::make_shared<const std::string>(std::move(s));
}

inline std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

} // namespace html_test
