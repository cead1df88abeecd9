// Opens any bytes as a category database and looks names up in it.
// Input: one flag byte (bit 0: validate), one length byte n, n bytes of a
// domain to look up, then the database image. The image is copied to a heap
// block of its exact size so that any read past it is caught.

#include "engines/dat_engine.h"

#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool validate = (data[0] & 1) != 0;
    const std::size_t n = data[1];
    if (size < 2 + n) {
        return 0;
    }
    const std::string domain(reinterpret_cast<const char*>(data + 2), n);
    const std::size_t image_size = size - 2 - n;
    auto image = std::make_shared<unsigned char[]>(image_size == 0 ? 1 : image_size);
    if (image_size > 0) {
        std::memcpy(image.get(), data + 2 + n, image_size);
    }
    try {
        auto engine = categories::dat::factory::get_engine(
            categories::dat::connection("fuzz", std::move(image), image_size), validate);
        engine->analyze(domain);
        engine->analyze("a.b");
        engine->analyze("www.example.com");
    } catch (const std::runtime_error&) {
        // Refused files are the expected outcome for most inputs.
    }
    return 0;
}
