// Feeds arbitrary text to the Base64 decoder as Squid's helper lines carry it.
// Besides crashes it checks the decoder against its documented size and that
// encoding the decoded bytes and decoding again gives the same bytes.
#include "hvauth/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auth::base64::bytes decoded = auth::base64::decoder{}.decode(text);
    const int bound = Base64decode_len(text.c_str());
    if (!text.empty() && static_cast<long long>(decoded.size()) >= bound)
        std::abort();
    const std::string again = auth::base64::encoder{}.encode(decoded);
    if (auth::base64::decoder{}.decode(again) != decoded)
        std::abort();
    const auth::base64::bytes raw(data, data + size);
    if (auth::base64::decoder{}.decode(auth::base64::encoder{}.encode(raw)) != raw)
        std::abort();
    return 0;
}
