#pragma once

#include "history/event.h"
#include "history/event_keys.h"
#include "history/event_view.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace history {

// Events kept as compact records, back to back in large blocks: the activity
// writer's queue. A queued `event` costs about a kilobyte (the struct, a list
// node and a heap block per text, held in the producing thread's arena until
// the writer frees it); a record holds only the bytes of its texts and small
// numbers, is written once by the producer and read once by the writer.
//
// Record layout: every field in the monitor file's key order (event_keys),
// a number as an unsigned LEB128, a text as its length (LEB128) and its bytes.
class packed_events {
public:
    // Largest block; blocks grow from a few kilobytes to this while events
    // keep coming, and a record larger than it gets a block of its own.
    static constexpr std::size_t max_block_bytes = std::size_t{1} << 20;

    packed_events() = default;
    packed_events(packed_events&&) noexcept = default;
    packed_events& operator=(packed_events&&) noexcept = default;
    packed_events(const packed_events&) = delete;
    packed_events& operator=(const packed_events&) = delete;

    // One event packed on its own: producers pack outside the queue's lock
    // and only copy the bytes in under it.
    class record {
    public:
        // Replaces the record with `e`'s (the buffer is kept for the next one).
        void assign(const event& e);
        void assign(const event_view& e);
        std::size_t size() const { return bytes_.size(); }

    private:
        friend class packed_events;
        std::string bytes_;
    };

    // Appends a record of `e`. Throws std::bad_alloc, leaving the queue as it was.
    void push_back(const event& e);
    // Appends a copy of `r`; the same throw and guarantee.
    void push_back(const record& r);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Bytes of the records held (texts and numbers as packed).
    std::size_t bytes() const { return bytes_; }

    // Moves every record of `other` behind the last one here; `other` is left empty.
    void splice(packed_events& other);
    // Drops the `n` oldest records (all of them when there are fewer).
    void drop_front(std::size_t n);
    void clear();

    // Reads one record's fields in key order; each call takes the next field,
    // and the caller asks for the kind that event_keys gives for it.
    class field_reader {
    public:
        explicit field_reader(const char* at) : at_(at) {}
        std::uint64_t number();
        std::string_view text();
        const char* position() const { return at_; }

    private:
        const char* at_;
    };

    // Calls f(field_reader&) once per record, oldest first; f reads the
    // record's 27 fields in order.
    template <typename F>
    void for_each(F&& f) const
    {
        for (const auto& b : blocks_) {
            const char* at = b.data.get() + b.begin;
            for (std::size_t i = 0; i < b.count; ++i) {
                field_reader r(at);
                f(r);
                at = r.position();
            }
        }
    }

    // The records as events again, oldest first.
    std::vector<event> unpack() const;

private:
    struct block {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t begin = 0; // offset of the first record still held
        std::size_t end = 0;   // offset past the last record
        std::size_t count = 0; // records held
    };

    // Where the next `n` bytes go, opening a block when the last is full.
    char* room_for(std::size_t n);
    // Counts a record of `n` bytes just written at room_for's place.
    void added(std::size_t n);

    std::vector<block> blocks_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

// Reads the next record's fields into `e`.
void unpack_event(packed_events::field_reader& r, event& e);

} // namespace history
