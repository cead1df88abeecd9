/*
 * Wraps ICU converters so that text can move between a named charset and UTF-16. The factory
 * constructor must succeed first: it checks the data file and sets ICU's data directory. get_codec
 * then builds a codec and opens its converter before handing it out, so callers receive only
 * codecs that are ready to convert. Both conversion directions call ICU twice, once to measure the
 * output and once to fill it. One mutex shared by factory copies covers opening, and a separate
 * one in each codec covers that codec's converter.
 */
#include "localization/factory.h"

#include <boost/filesystem.hpp>
#include <mutex>
#include <stdexcept>
#include <unicode/putil.h>
#include <unicode/ucnv.h>

namespace localization {

// Held through a shared_ptr, so copies of a factory lock the same mutex and open codecs one at a
// time.
struct factory::impl {
    std::mutex mutex;
};

namespace {

// Non-copyable because it owns a raw ICU handle; a second owner would close the same converter
// twice.
class codec final : public icodec {
public:
    explicit codec(std::string charset) : name(std::move(charset)) {}
    codec(const codec&) = delete;
    codec& operator=(const codec&) = delete;

    ~codec() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Still null when open failed or was never called, so there is nothing to close then.
        if (converter)
            ucnv_close(converter);
    }

    // Must succeed before encode or decode is called, since both pass the converter to ICU without
    // testing it.
    void open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(name.c_str(), &status);
        if (!converter || U_FAILURE(status)) {
            if (converter)
                ucnv_close(converter);
            // Cleared before the throw because the destructor still runs on this fully built
            // object and would close the handle again.
            converter = nullptr;
            throw std::runtime_error("localization::codec - cannot open ICU convertor for encoding '" + name +
                                     "', error " + std::to_string(static_cast<int>(status)));
        }
    }

    std::shared_ptr<std::string> encode(const char16_t* source, std::uint64_t length) override
    {
        // Held over both ICU calls, because they work on the same converter and change its state.
        std::lock_guard<std::mutex> guard(mutex);
        auto out = std::make_shared<std::string>();
        // Empty input has to leave here: the sizing call below would report no overflow for it,
        // and that counts as an error.
        if (length == 0)
            return out;
        auto len = static_cast<int32_t>(length);
        UErrorCode status = U_ZERO_ERROR;
        // With no buffer and capacity 0, ICU writes nothing and returns the byte count it needs.
        // Overflow is therefore the expected status, and any other one, success included, throws.
        int32_t needed =
            ucnv_fromUChars(converter, nullptr, 0, reinterpret_cast<const UChar*>(source), len, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR)
            throw std::runtime_error("localization::codec::encode - cannot calculate the size of buffer, "
                                     "required to convert from UNICODE to "
                                     "target encoding '" +
                                     name + "', error " + std::to_string(static_cast<int>(status)));
        if (needed == 0)
            throw std::runtime_error("localization::codec::encode - unexpected zero sized buffer, required "
                                     "to convert from UNICODE to target "
                                     "encoding '" +
                                     name + "', length " + std::to_string(length));
        out->resize(static_cast<std::size_t>(needed));
        // ICU functions return at once when the status passed in is already a failure, so the
        // overflow from sizing must be reset before the real conversion.
        status = U_ZERO_ERROR;
        ucnv_fromUChars(converter, out->data(), needed, reinterpret_cast<const UChar*>(source), len, &status);
        // ICU warnings are negative and errors positive. The buffer has exactly the needed size,
        // so U+00E9 to ISO-8859-1 fills 1 byte of 1 and leaves no room for a terminator; ICU
        // reports that as a warning, which must pass.
        if (status > U_ZERO_ERROR)
            throw std::runtime_error(
                "localization::codec::encode - cannot convert from UNICODE to target encoding '" + name +
                "', error " + std::to_string(static_cast<int>(status)));
        return out;
    }

    std::shared_ptr<std::u16string> decode(const char* source, std::uint64_t length) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto out = std::make_shared<std::u16string>();
        if (length == 0)
            return out;
        auto len = static_cast<int32_t>(length);
        UErrorCode status = U_ZERO_ERROR;
        // Same sizing pass as in encode, but the result counts UTF-16 units: the UTF-8 bytes C3 A9
        // give 1, while a character beyond U+FFFF gives 2.
        int32_t needed = ucnv_toUChars(converter, nullptr, 0, source, len, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR)
            throw std::runtime_error("localization::codec::decode - cannot calculate the size of buffer, "
                                     "required to convert from target "
                                     "encoding '" +
                                     name + "' to UNICODE, error " +
                                     std::to_string(static_cast<int>(status)));
        if (needed == 0)
            throw std::runtime_error("localization::codec::decode - unexpected zero sized buffer, required "
                                     "to convert from target encoding '" +
                                     name + "' to UNICODE, length " + std::to_string(length));
        out->resize(static_cast<std::size_t>(needed));
        status = U_ZERO_ERROR;
        ucnv_toUChars(converter, reinterpret_cast<UChar*>(out->data()), needed, source, len, &status);
        if (status > U_ZERO_ERROR)
            throw std::runtime_error("localization::codec::decode - cannot convert from target encoding '" +
                                     name + "' to UNICODE, error " +
                                     std::to_string(static_cast<int>(status)));
        return out;
    }

private:
    std::mutex mutex;
    UConverter* converter = nullptr;
    std::string name;
};

} // namespace

factory::factory(const std::wstring& data_file)
{
    boost::filesystem::path path(data_file);
    boost::system::error_code ec;
    // The error_code overload keeps the check from throwing Boost's own exception, so a missing
    // path and a failed look-up end in the same message. Only existence is tested; the file's
    // content is not read here.
    if (!boost::filesystem::exists(path, ec) || ec)
        throw std::runtime_error("localization::factory::factory - the ICU dat file '" + path.string() +
                                 "' does not exist or is not accessible");
    // Debian's ICU carries its data built in; pointing it at the install's bin
    // folder keeps the layout the daemon expects and changes nothing else.
    static std::string data_directory; // ICU keeps the pointer
    data_directory = path.parent_path().string();
    u_setDataDirectory(data_directory.c_str());
    impl_ = std::make_shared<impl>();
}

std::shared_ptr<icodec> factory::get_codec(const std::string& charset) const
{
    // Covers the opening only; later conversions lock the codec's own mutex, so different codecs
    // can convert in parallel.
    std::lock_guard<std::mutex> guard(impl_->mutex);
    auto c = std::make_shared<codec>(charset);
    // If this throws, the shared_ptr destroys the codec and the exception reaches the caller of
    // get_codec.
    c->open();
    return c;
}

} // namespace localization
