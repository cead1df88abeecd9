#pragma once

// On-disk layout of the category database: a 64-byte header, a hash-sorted
// index of 24-byte entries and a name area. Integers are little-endian.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace categories::dat {

inline constexpr char magic[8] = {'V', 'Q', 'H', 'V', 'D', 'B', '0', '7'};
inline constexpr std::uint64_t header_size = 64;
inline constexpr std::uint64_t index_entry_size = 24;

struct header {
    char magic[8];
    char reserved[24];
    std::uint64_t index_offset;
    std::uint64_t index_size;
    std::uint64_t data_offset;
    std::uint64_t data_size;
};
static_assert(sizeof(header) == header_size);

struct index {
    std::uint64_t hash;
    std::uint64_t mask;
    std::uint32_t length;
    std::uint32_t offset;
};
static_assert(sizeof(index) == index_entry_size);

// The mapping gives no alignment promise for the index, so fields are read
// by copy; on little-endian hosts this is a plain load.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the database reader assumes a little-endian host");

inline header read_header(const unsigned char* p)
{
    header h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

inline index read_index(const unsigned char* p)
{
    index e;
    std::memcpy(&e, p, sizeof e);
    return e;
}

inline std::uint64_t read_hash(const unsigned char* entry)
{
    std::uint64_t v;
    std::memcpy(&v, entry, sizeof v);
    return v;
}

// djb2 over the bytes taken as signed 8-bit values, wrapping in 64 bits.
constexpr std::uint64_t name_hash(std::string_view name)
{
    std::uint64_t h = 5381;
    for (char c : name) {
        h = h * 33 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    }
    return h;
}

// The order of the index: by hash, as unsigned numbers.
inline bool less_than(const index& a, const index& b)
{
    return a.hash < b.hash;
}

} // namespace categories::dat
