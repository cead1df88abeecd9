#pragma once
// Real pages for the benchmarks that parse HTML. Not part of the library.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace html_tools {

inline const char* const faq_pages = "/usr/share/doc/debian/FAQ";
inline constexpr int planted_ads = 50;

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The FAQ's pages one after another until `size` bytes, with 50 elements of
// class "hv-ad" planted before tags spread evenly over the page.
inline std::string faq_page(std::size_t size)
{
    std::vector<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(faq_pages))
        if (entry.path().extension() == ".html" && !entry.is_symlink())
            pages.push_back(read_file(entry.path()));
    if (pages.empty())
        throw std::runtime_error("install debian-faq for the benchmark pages");
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += pages[i % pages.size()];
    const std::string ad = "<div class=\"hv-ad\">ad</div>";
    text.resize(size - planted_ads * ad.size());
    std::string out;
    std::size_t from = 0;
    for (int k = 1; k <= planted_ads; ++k) {
        auto at = text.find('<', text.size() * k / (planted_ads + 1));
        if (at == std::string::npos)
            break;
        out.append(text, from, at - from);
        out += ad;
        from = at;
    }
    out.append(text, from);
    return out;
}

} // namespace html_tools
