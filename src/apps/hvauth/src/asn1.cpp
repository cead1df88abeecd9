/*
 * Reads and writes ASN.1 elements made of a tag, a length and a value. The reader takes elements
 * off the front of its buffer one by one, while the writer returns one encoded element per call,
 * which can serve as the value of an enclosing one. The free functions at the end read one element
 * through the interface and insist on its tag.
 */
#include "hvauth/asn1.h"

#include <boost/make_shared.hpp>
#include <stdexcept>
#include <string>

namespace asn1 {

// Returns the bytes the element occupies, header included, and leaves the buffer alone. Callers
// must rule out an empty buffer first. For 04 82 01 00, n is 2, the length 256 and the header 4
// bytes, so 260 is returned.
std::size_t reader::decode(element& out) const
{
    const std::size_t size = data_.size();
    if (size == 1)
        throw std::runtime_error("element_reader::get_length - invalid start iterator");
    std::uint64_t length = data_[1];
    std::size_t header = 2;
    if (length >= 0x80) {
        const std::size_t n = length - 0x80;
        if (size - 2 < n)
            throw std::runtime_error(
                "element_reader::get_length - not enough bytes to read the multibyte length");
        length = 0;
        for (std::size_t i = 0; i < n; ++i)
            length = length << 8 | data_[2 + i];
        header += n;
    }
    // The header is known to fit by now, so the subtraction can't wrap, whereas adding a huge
    // length to the header could.
    if (length > size - header)
        throw std::runtime_error("element_reader::get_value - not enough bytes to read the value");
    out.tag = data_[0];
    out.length = length;
    out.value.assign(data_.begin() + static_cast<std::ptrdiff_t>(header),
                     data_.begin() + static_cast<std::ptrdiff_t>(header + length));
    return header + static_cast<std::size_t>(length);
}

bool reader::read(element& out)
{
    if (data_.empty())
        return false;
    // Decoding into a local leaves both `out` and the buffer unchanged if decode throws.
    element decoded;
    const std::size_t used = decode(decoded);
    out = std::move(decoded);
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

bool reader::peek(element& out)
{
    if (data_.empty())
        return false;
    element decoded;
    decode(decoded);
    out = std::move(decoded);
    return true;
}

// Lengths up to 127 take one byte; longer ones take a count byte and then the length, high byte
// first. A value of 300 bytes gets 82 01 2C after its tag.
bytes writer::write(std::uint8_t tag, const bytes& value)
{
    bytes out;
    // Ten bytes cover the largest header: tag, count byte and eight length bytes.
    out.reserve(value.size() + 10);
    out.push_back(tag);
    const std::uint64_t n = value.size();
    if (n <= 127) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int k = 0;
        for (std::uint64_t rest = n; rest != 0; rest >>= 8)
            ++k;
        out.push_back(static_cast<std::uint8_t>(0x80 + k));
        for (int i = k - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

boost::shared_ptr<ireader> reader_factory::get(const bytes& data)
{
    return boost::make_shared<reader>(data);
}

boost::shared_ptr<iwriter> writer_factory::get()
{
    return boost::make_shared<writer>();
}

namespace {

// Tags go into the texts as the raw characters, as the callers expect.
std::string tag_text(const char* head, std::uint8_t expected, std::uint8_t found)
{
    std::string text = head;
    text += static_cast<char>(expected);
    text += " but ";
    text += static_cast<char>(found);
    return text;
}

} // namespace

bytes read_octet_string(boost::shared_ptr<ireader>& reader)
{
    // The element is read before its tag is checked, so a mismatch has already consumed it.
    element e;
    if (!reader->read(e))
        throw std::runtime_error("read_octet_string - cannot read tlv for string");
    if (e.tag != tags::octetstring)
        throw std::runtime_error(tag_text("read_octet_string - tlv tag is not ", tags::octetstring, e.tag));
    return std::move(e.value);
}

std::uint64_t read_numeric(boost::shared_ptr<ireader>& reader, std::uint8_t expected_tag)
{
    element e;
    if (!reader->read(e))
        throw std::runtime_error("read_numeric - cannot read tlv for int");
    if (e.tag != expected_tag)
        throw std::runtime_error(tag_text("read_numeric - tlv tag is not ", expected_tag, e.tag));
    // Bytes are joined high byte first as an unsigned number: 01 00 gives 256, and an empty value
    // gives 0.
    std::uint64_t value = 0;
    for (const std::uint8_t b : e.value)
        value = value << 8 | b;
    return value;
}

} // namespace asn1
