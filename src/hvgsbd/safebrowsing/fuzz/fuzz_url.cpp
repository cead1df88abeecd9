// Canonicalises outside URLs and expands their expressions; neither may
// crash, hang or give more than 30 expressions.
#include "safebrowsing/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    auto canonical = safebrowsing::Canonicalize(url);
    if (!canonical.error && safebrowsing::Expressions(canonical.value).size() > 30)
        std::abort();
    return 0;
}
