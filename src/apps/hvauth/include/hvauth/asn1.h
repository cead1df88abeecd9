#pragma once

// A small BER TLV codec for the LDAP messages of the NTLM relay: one-byte
// identifiers, definite lengths written in their minimal form.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

namespace asn1 {

using bytes = std::vector<std::uint8_t>;

namespace tags {
inline constexpr std::uint8_t octetstring = 0x04;
} // namespace tags

struct element {
    std::uint8_t tag = 0; // the whole identifier byte
    std::uint64_t length = 0;
    bytes value;
};

class ireader {
public:
    virtual ~ireader() = default;
    // Takes the next element off the front; false when nothing is left.
    // Malformed or incomplete data raises and leaves everything unchanged.
    virtual bool read(element& out) = 0;
    // As read, but the element stays in front.
    virtual bool peek(element& out) = 0;
};

class reader : public ireader {
public:
    explicit reader(const bytes& data) : data_(data) {}
    bool read(element& out) override;
    bool peek(element& out) override;

private:
    // Decodes the front element; returns the size of its header and value.
    std::size_t decode(element& out) const;

    bytes data_;
};

class iwriter {
public:
    virtual ~iwriter() = default;
    virtual bytes write(std::uint8_t tag, const bytes& value) = 0;
};

class writer : public iwriter {
public:
    bytes write(std::uint8_t tag, const bytes& value) override;
};

struct reader_factory {
    static boost::shared_ptr<ireader> get(const bytes& data);
};

struct writer_factory {
    static boost::shared_ptr<iwriter> get();
};

bytes read_octet_string(boost::shared_ptr<ireader>& reader);
// Big-endian, unsigned: a first byte with the high bit set is no sign.
std::uint64_t read_numeric(boost::shared_ptr<ireader>& reader, std::uint8_t expected_tag);

} // namespace asn1
