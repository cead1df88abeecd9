// Pattern columns of the file-type database: any text is read or refused
// with a fixed message, and what is read writes back to a text that reads
// back the same.

#include "engines/content_element.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<vq::content::bytes_pattern> patterns;
    try {
        vq::content::element_convertor::string_to_bytes(text, patterns);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::string written;
    vq::content::element_convertor::bytes_to_string(patterns, written);
    std::vector<vq::content::bytes_pattern> again;
    vq::content::element_convertor::string_to_bytes(written, again);
    if (again != patterns)
        __builtin_trap();
    return 0;
}
