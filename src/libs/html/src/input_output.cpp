#include "byte_text.h"
#include "html/input.h"
#include "html/sniffer.h"
#include "localization/factory.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace protocol::html {

namespace {

std::shared_ptr<std::u16string> decode(const std::shared_ptr<localization::factory>& factory,
                                       const std::string& name, std::string_view bytes)
{
    auto codec = factory->get_codec(name);
    if (!codec)
        throw std::runtime_error("protocol::html::input - cannot create codec for encoding '" + name + "'");
    if (bytes.empty())
        return std::make_shared<std::u16string>();
    return codec->decode(bytes.data(), bytes.size());
}

// A decoder puts U+FFFD (U+001A for some code pages) where it cannot read
// the bytes. The page may hold those characters itself, so a text that shows
// one is encoded back and compared with the bytes it came from.
bool decoded_cleanly(const std::shared_ptr<localization::factory>& factory, const std::string& name,
                     const std::u16string& text, std::string_view bytes)
{
    // A plain scan: find_first_of tests each unit against the set one by one.
    if (std::none_of(text.begin(), text.end(), [](char16_t c) { return c == 0xFFFD || c == 0x001A; }))
        return true;
    try {
        const auto back = factory->get_codec(name)->encode(text.data(), text.size());
        return back && *back == bytes;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The page as its own bytes when its encoding allows and every character in
// it is one the tokenizer takes, so that decoding it would give the very
// tokens the bytes give and encoding them again the very bytes; null
// otherwise. A page read as UTF-8 by default that is not UTF-8 is tried as
// windows-1252, as the decoding path does.
std::shared_ptr<input> create_from_bytes(const std::shared_ptr<localization::factory>& factory,
                                         const character_encoding& encoding,
                                         const std::shared_ptr<const std::string>& body)
{
    if (body->size() <= encoding.bom_size)
        return nullptr;
    const std::string_view text = std::string_view(*body).substr(encoding.bom_size);
    const std::string name = narrow_name(encoding.name);
    const detail::byte_decoder* decoder = detail::byte_decoder_for(factory, name);
    if (!decoder)
        return nullptr;
    auto result = std::make_shared<input>();
    result->encoding = encoding;
    bool high = false;
    switch (detail::check_bytes(*decoder, text, high)) {
    case detail::byte_check::readable:
        break;
    case detail::byte_check::refused:
        return nullptr;
    case detail::byte_check::undecodable:
        if (!encoding.tentative || name == "windows-1252")
            return nullptr;
        decoder = detail::byte_decoder_for(factory, "windows-1252");
        if (!decoder || detail::check_bytes(*decoder, text, high) != detail::byte_check::readable)
            return nullptr;
        result->encoding = {L"windows-1252", 0, true};
        break;
    }
    result->source = body;
    result->bytes = text;
    result->decoder = high ? decoder : detail::ascii_decoder();
    return result;
}

} // namespace

std::shared_ptr<input> input_factory::create(const std::shared_ptr<localization::factory>& factory,
                                             const std::string& charset,
                                             const std::shared_ptr<const std::string>& body)
{
    if (!body || body->empty())
        throw std::runtime_error("html::inputfactory - cannot create input stream on empty contents");
    const character_encoding encoding = sniff_character_encoding(factory, charset, body);
    if (auto result = create_from_bytes(factory, encoding, body))
        return result;
    return create_decoded(factory, charset, body);
}

std::shared_ptr<input> input_factory::create_decoded(const std::shared_ptr<localization::factory>& factory,
                                                     const std::string& charset,
                                                     const std::shared_ptr<const std::string>& body)
{
    if (!body || body->empty())
        throw std::runtime_error("html::inputfactory - cannot create input stream on empty contents");

    auto result = std::make_shared<input>();
    result->encoding = sniff_character_encoding(factory, charset, body);
    const std::string name = narrow_name(result->encoding.name);
    const std::string_view text =
        std::string_view(*body).substr(std::min<std::uint64_t>(result->encoding.bom_size, body->size()));
    result->buffer = decode(factory, name, text);
    result->position = 0;
    if (decoded_cleanly(factory, name, *result->buffer, text))
        return result;

    // A rewritten page is encoded again from its decoded text, so bytes the
    // decoder replaced would come back changed. A page that named no encoding
    // is read as windows-1252 instead, as browsers fall back to; one that
    // named its encoding keeps it, and the page is left as it is.
    static const std::string fallback = "windows-1252";
    if (result->encoding.tentative && name != fallback) {
        auto buffer = decode(factory, fallback, text);
        if (decoded_cleanly(factory, fallback, *buffer, text)) {
            result->encoding = {L"windows-1252", 0, true};
            result->buffer = std::move(buffer);
            return result;
        }
    }
    throw std::runtime_error("html::input - the page cannot be decoded without replacement characters as '" +
                             name + "'");
}

std::shared_ptr<output> output_factory::create(const std::shared_ptr<localization::factory>& factory,
                                               const character_encoding& encoding,
                                               std::shared_ptr<std::string>& destination)
{
    if (destination)
        throw std::runtime_error("html::output_factory - output to write data into must be empty");
    destination = std::make_shared<std::string>();

    const std::string name = narrow_name(encoding.name);
    auto codec = factory->get_codec(name);
    if (!codec)
        throw std::runtime_error(
            "protocol::html::output - unexpected, although encoding is supported we could "
            "not allocate codec for it");
    if (encoding.bom_size != 0) {
        auto bom = get_predefined_bom(encoding.name);
        if (!bom || bom->size() != encoding.bom_size)
            throw std::runtime_error("protocol::html::output - unexpected, no BOM found where expected");
        destination->append(*bom);
    }
    auto result = std::make_shared<output>();
    result->codec = std::move(codec);
    result->encoding = encoding;
    result->destination = destination;
    return result;
}

} // namespace protocol::html
