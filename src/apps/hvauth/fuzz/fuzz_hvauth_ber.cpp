// Feeds arbitrary bytes to the BER reader and the LDAP message sizing, as a
// domain controller's answers reach them. Besides crashes it checks that a
// read keeps its length equal to its value and never grows past its input,
// and that peek and read agree.
#include "hvauth/asn1.h"
#include "hvauth/dialer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const asn1::bytes input(data, data + size);
    auto reader = asn1::reader_factory::get(input);
    std::size_t consumed = 0;
    for (;;) {
        asn1::element peeked, read;
        try {
            if (!reader->peek(peeked))
                break;
            if (!reader->read(read))
                std::abort();
        } catch (const std::runtime_error&) {
            break;
        }
        if (read.length != read.value.size() || read.value != peeked.value || read.tag != peeked.tag)
            std::abort();
        consumed += 2 + read.value.size();
        if (consumed > size + 8 * 2)
            std::abort();
        // Nested values are read the same way.
        auto inner = asn1::reader_factory::get(read.value);
        try {
            asn1::read_numeric(inner, read.tag);
        } catch (const std::runtime_error&) {
        }
    }
    if (size >= 6) {
        try {
            auth::stream::parse_size(asn1::bytes(data, data + 6));
        } catch (const std::out_of_range&) {
        }
    }
    return 0;
}
