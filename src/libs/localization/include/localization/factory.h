#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace localization {

// Converts between one charset and UTF-16 (platform byte order). Each codec
// owns its converter and serialises its own calls.
class icodec {
public:
    virtual std::shared_ptr<std::string> encode(const char16_t* source, std::uint64_t length) = 0;
    virtual std::shared_ptr<std::u16string> decode(const char* source, std::uint64_t length) = 0;
    virtual ~icodec() = default;
};

// Hands out codecs by charset name. Built once at start-up from the path of
// the ICU data file; copies share the factory mutex.
class factory {
public:
    explicit factory(const std::wstring& data_file);

    // Throws when ICU does not know the charset.
    std::shared_ptr<icodec> get_codec(const std::string& charset) const;

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

} // namespace localization
