// A definition set's index as the server sends it, through the decoder and
// the name rules that keep files inside the set folder.
#include "updater/subscriptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = updater::ParseSubscriptions(text, "current.xml");
    if (!parsed.error)
        for (const auto& definition : parsed.value.Definitions) {
            const auto clean = updater::CleanDefinitionName(definition.Name);
            if (clean.error || clean.value.starts_with("/") || clean.value == ".." ||
                clean.value.starts_with("../"))
                std::abort(); // a name that passed the decoder must stay inside the folder
        }
    return 0;
}
