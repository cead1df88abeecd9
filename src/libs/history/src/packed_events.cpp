/*
 * Stores events as compact byte records in a chain of growing blocks. A record holds its values in
 * event_keys order with no tags and no total length, so packing, reading, skipping and unpacking
 * must all walk that same list. An event is measured first, then room is found, then it is written
 * and counted; a record lies whole within one block. Totals are kept per queue and per block, so
 * whole blocks can be handed over or dropped without reading their contents.
 */
#include "history/packed_events.h"

#include "event_fields.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace history {

namespace {

// The first block of a fresh queue: small, since a quiet daemon queues a few
// events per turn.
constexpr std::size_t first_block_bytes = std::size_t{4} << 10;

// Size of a number packed seven bits to a byte, lowest bits first: 0 and 127 take one byte, 300
// takes two, and the largest 64-bit value ten.
std::size_t number_bytes(std::uint64_t value)
{
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// A set top bit says that more bytes follow: 300 becomes 0xac 0x02. Writes exactly
// number_bytes(value) bytes and returns the place after them.
char* put_number(char* at, std::uint64_t value)
{
    while (value >= 0x80) {
        *at++ = static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<char>(value);
    return at;
}

// Calls f(std::integral_constant<std::size_t, I>) for every index of
// event_keys in order: each key is a constant there, so the field switches
// fold away and a record is packed by straight-line code.
template <typename F, std::size_t... I>
void for_each_key(F& f, std::index_sequence<I...>)
{
    (f(std::integral_constant<std::size_t, I>{}), ...);
}

template <typename F>
void for_each_key(F&& f)
{
    for_each_key(f, std::make_index_sequence<event_keys.size()>{});
}

// Writes the record of `e` (an event or event_view) at `at`, which has room
// for record_bytes(e).
template <typename E>
void put_record(const E& e, char* at)
{
    // The calls run from left to right and share at, so the fields lie one after another in key
    // order.
    for_each_key([&](auto index) {
        // The index carries its value in its type, so it works as a constant here although it is a
        // parameter.
        constexpr event_key_info info = event_keys[index];
        if constexpr (info.kind == key_kind::number) {
            at = put_number(at, detail::number_of(e, info.key));
        } else {
            const std::string_view value = detail::text_of(e, info.key);
            at = put_number(at, value.size());
            // An empty view may have a null data pointer, which memcpy must not be given.
            if (!value.empty()) {
                std::memcpy(at, value.data(), value.size());
                at += value.size();
            }
        }
    });
}

// Must count exactly what put_record writes, since buffers are sized and blocks advanced by this
// number. A text of 300 bytes counts 302: two for its length and the text itself.
template <typename E>
std::size_t record_bytes(const E& e)
{
    std::size_t n = 0;
    for_each_key([&](auto index) {
        constexpr event_key_info info = event_keys[index];
        if constexpr (info.kind == key_kind::number) {
            n += number_bytes(detail::number_of(e, info.key));
        } else {
            const std::size_t length = detail::text_of(e, info.key).size();
            n += number_bytes(length) + length;
        }
    });
    return n;
}

} // namespace

namespace detail {

void set_number(event& e, event_key key, std::uint64_t value)
{
    switch (key) {
    case event_key::timestamp:
        e.timestamp = value;
        break;
    case event_key::iid:
        e.iid = value;
        break;
    case event_key::duration:
        e.duration = value;
        break;
    case event_key::timing:
        e.timing = value;
        break;
    case event_key::size:
        e.size = value;
        break;
    case event_key::size_approx:
        e.size_approx = value;
        break;
    case event_key::flags:
        e.flags = value;
        break;
    case event_key::categories:
        e.categories = value;
        break;
    case event_key::trusted:
        e.trusted = value;
        break;
    case event_key::message:
        e.message = value;
        break;
    case event_key::level:
        e.level = value;
        break;
    case event_key::verdict:
        e.verdict = value;
        break;
    case event_key::module:
        e.module = value;
        break;
    case event_key::mtime:
        e.mtime = value;
        break;
    case event_key::method:
        e.method = value;
        break;
    default:
        break;
    }
}

void set_text(event& e, event_key key, std::string_view value)
{
    std::string* field = nullptr;
    switch (key) {
    case event_key::user_ip:
        field = &e.user_ip;
        break;
    case event_key::user_eui:
        field = &e.user_eui;
        break;
    case event_key::user_name:
        field = &e.user_name;
        break;
    case event_key::user_agent:
        field = &e.user_agent;
        break;
    case event_key::policy:
        field = &e.policy;
        break;
    case event_key::member:
        field = &e.member;
        break;
    case event_key::content_type:
        field = &e.content_type;
        break;
    case event_key::param1:
        field = &e.param1;
        break;
    case event_key::param2:
        field = &e.param2;
        break;
    case event_key::host:
        field = &e.host;
        break;
    case event_key::referer:
        field = &e.referer;
        break;
    case event_key::url:
        field = &e.url;
        break;
    default:
        return;
    }
    // Copies the bytes, so value may point into a block that is freed later.
    field->assign(value);
}

} // namespace detail

// Undoes put_number: 0xac 0x02 gives 0x2c + (2 << 7) = 300. Only a byte below 0x80 ends the loop,
// so the reader must stand at the start of a field.
std::uint64_t packed_events::field_reader::number()
{
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*at_++);
        value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) {
            return value;
        }
    }
}

// The view points into the packed bytes and is good only while they stay allocated.
std::string_view packed_events::field_reader::text()
{
    const auto length = static_cast<std::size_t>(number());
    const std::string_view value(at_, length);
    at_ += length;
    return value;
}

// Returns the free space of the last block but does not claim it; added(n) does that once the
// bytes are written. If an allocation throws, the totals are unchanged.
char* packed_events::room_for(std::size_t n)
{
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().end < n) {
        // Each block twice the last, up to the largest: a burst of events
        // takes a few large blocks, a trickle a few small ones.
        const std::size_t grown =
            blocks_.empty() ? first_block_bytes : std::min(blocks_.back().capacity * 2, max_block_bytes);
        block b;
        // A record larger than the planned block gets a block of its own size, even above
        // max_block_bytes.
        b.capacity = std::max(grown, n);
        b.data = std::make_unique_for_overwrite<char[]>(b.capacity);
        blocks_.push_back(std::move(b)); // may throw: the new block is then released
    }
    return blocks_.back().data.get() + blocks_.back().end;
}

void packed_events::push_back(const event& e)
{
    const std::size_t n = record_bytes(e);
    put_record(e, room_for(n));
    added(n);
}

// The record must have been assigned before, as its bytes are counted as exactly one event.
void packed_events::push_back(const record& r)
{
    const std::size_t n = r.bytes_.size();
    std::memcpy(room_for(n), r.bytes_.data(), n);
    added(n);
}

void packed_events::added(std::size_t n)
{
    auto& b = blocks_.back();
    b.end += n;
    ++b.count;
    ++count_;
    bytes_ += n;
}

void packed_events::record::assign(const event& e)
{
    bytes_.resize(record_bytes(e));
    put_record(e, bytes_.data());
}

void packed_events::record::assign(const event_view& e)
{
    bytes_.resize(record_bytes(e));
    put_record(e, bytes_.data());
}

// Moves the events of other behind these, block by block and without copying records; other ends
// up empty.
void packed_events::splice(packed_events& other)
{
    if (this == &other || other.blocks_.empty()) {
        return;
    }
    if (blocks_.empty()) {
        blocks_.swap(other.blocks_);
    } else {
        blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                       std::make_move_iterator(other.blocks_.end()));
        other.blocks_.clear();
    }
    count_ += other.count_;
    bytes_ += other.bytes_;
    other.count_ = 0;
    other.bytes_ = 0;
}

// Drops the first n events, or all if there are fewer. With blocks of 3 and 5 events and n = 4,
// the first block goes whole and one event is skipped in the second, leaving 4.
void packed_events::drop_front(std::size_t n)
{
    std::size_t whole = 0; // leading blocks that go entirely
    while (n > 0 && whole < blocks_.size()) {
        auto& b = blocks_[whole];
        if (b.count <= n) {
            n -= b.count;
            count_ -= b.count;
            bytes_ -= b.end - b.begin;
            ++whole;
            continue;
        }
        const char* at = b.data.get() + b.begin;
        for (; n > 0; --n) {
            // Each field has to be read to find where the next event starts.
            field_reader r(at);
            for (const auto& info : event_keys) {
                if (info.kind == key_kind::number) {
                    r.number();
                } else {
                    r.text();
                }
            }
            at = r.position();
            --b.count;
            --count_;
        }
        const auto begin = static_cast<std::size_t>(at - b.data.get());
        bytes_ -= begin - b.begin;
        // The skipped bytes stay allocated until the whole block goes.
        b.begin = begin;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(whole));
}

void packed_events::clear()
{
    blocks_.clear();
    count_ = 0;
    bytes_ = 0;
}

// Consumes exactly one record and leaves the reader at the next one.
void unpack_event(packed_events::field_reader& r, event& e)
{
    for (const auto& info : event_keys) {
        if (info.kind == key_kind::number) {
            detail::set_number(e, info.key, r.number());
        } else {
            detail::set_text(e, info.key, r.text());
        }
    }
}

std::vector<event> packed_events::unpack() const
{
    // These events own their texts, so they stay valid after the blocks are dropped.
    std::vector<event> events;
    events.reserve(count_);
    for_each([&](field_reader& r) {
        event e;
        unpack_event(r, e);
        events.push_back(std::move(e));
    });
    return events;
}

} // namespace history
