#include "html/input.h"
#include "html/sniffer.h"
#include "localization/factory.h"

#include <stdexcept>

namespace protocol::html {

std::shared_ptr<input> input_factory::create(const std::shared_ptr<localization::factory>& factory,
                                             const std::string& charset,
                                             const std::shared_ptr<const std::string>& body)
{
    if (!body || body->empty())
        throw std::runtime_error("html::inputfactory - cannot create input stream on empty contents");

    auto result = std::make_shared<input>();
    result->encoding = sniff_character_encoding(factory, charset, body);
    const std::string name = narrow_name(result->encoding.name);
    auto codec = factory->get_codec(name);
    if (!codec)
        throw std::runtime_error("protocol::html::input - cannot create codec for encoding '" + name + "'");

    const auto skip = result->encoding.bom_size;
    if (static_cast<std::int64_t>(body->size()) - static_cast<std::int64_t>(skip) <= 0)
        result->buffer = std::make_shared<std::u16string>();
    else
        result->buffer = codec->decode(body->data() + skip, body->size() - skip);
    result->position = 0;
    return result;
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
