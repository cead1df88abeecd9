/*
 * Validates a database image and throws at the first violation. The order matters: the header
 * check proves that the header can be read, the index check tests how the two areas fit together,
 * and the bounds check places both inside the image. Only after that may the optional data pass
 * follow each index entry to its name and recompute the hash.
 */
#include "engines/dat_checker.h"

#include <stdexcept>
#include <string>

namespace categories::dat {

void validate_header(const unsigned char* first, std::uint64_t size)
{
    if (first == nullptr) {
        throw std::runtime_error("dat::engine - invalid address");
    }
    // A size equal to the header is refused as well, since it leaves no room for an index entry.
    if (size <= header_size) {
        throw std::runtime_error("dat::engine - sizeof header is too small");
    }
    if (std::memcmp(first, magic, sizeof magic) != 0) {
        throw std::runtime_error("dat::engine - invalid magic byte sequence");
    }
}

std::pair<std::uint64_t, std::uint64_t> validate_index(const header& h)
{
    // The comparison is signed, so an offset of 2^63 or more counts as negative here;
    // validate_bounds compares the same fields unsigned.
    if (static_cast<std::int64_t>(h.index_offset) >= static_cast<std::int64_t>(h.data_offset)) {
        throw std::runtime_error("domains::dat::validate_offsets - failed checkpoint 1");
    }
    if (h.index_offset + h.index_size != h.data_offset) {
        throw std::runtime_error("domains::dat::validate_offsets - failed checkpoint 1");
    }
    if (h.index_size % index_entry_size != 0 || h.index_size < index_entry_size) {
        throw std::runtime_error("domains::dat::validate_offsets - failed checkpoint 3");
    }
    return {h.index_size, h.index_size / index_entry_size};
}

void validate_bounds(const header& h, std::uint64_t size)
{
    // Written so that no sum can wrap: every field comes from the file.
    if (h.index_offset > size || h.index_size > size - h.index_offset) {
        throw std::runtime_error("dat::engine - index lies outside the file");
    }
    if (h.data_offset > size || h.data_size > size - h.data_offset) {
        throw std::runtime_error("dat::engine - name area lies outside the file");
    }
}

void validate_data(const unsigned char* first, const header& h)
{
    const unsigned char* entry = first + h.index_offset;
    const unsigned char* names = first + h.data_offset;
    const std::uint64_t count = h.index_size / index_entry_size;
    for (std::uint64_t i = 0; i < count; ++i, entry += index_entry_size) {
        const index e = read_index(entry);
        // An offset equal to data_size is refused even for an empty name.
        if (e.offset >= h.data_size) {
            throw std::runtime_error("domains::dat::validate_offsets - failed checkpoint 4");
        }
        // The offset is widened first, so the addition is done in 64 bits.
        if (std::uint64_t{e.offset} + e.length > h.data_size) {
            throw std::runtime_error("domains::dat::validate_offsets - failed checkpoint 5");
        }
        const std::string_view name(reinterpret_cast<const char*>(names + e.offset), e.length);
        if (name_hash(name) != e.hash) {
            throw std::runtime_error(
                "domains::dat::validator - index hash is different from actual hash of domain " +
                std::string(name));
        }
    }
}

void checker::check_db(const unsigned char* first, std::uint64_t size, bool validate)
{
    validate_header(first, size);
    const header h = read_header(first);
    validate_index(h);
    validate_bounds(h, size);
    // Without this pass the cost does not grow with the number of entries, but their offsets and
    // hashes stay unchecked. engine::lookup tests the range of each name itself in either case.
    if (validate) {
        validate_data(first, h);
    }
}

} // namespace categories::dat
