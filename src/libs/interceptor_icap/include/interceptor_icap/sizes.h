#pragma once

// The fixed sizes and pauses of the ICAP service, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace icap::sizes {

// Bytes asked of the channel by one read.
inline constexpr std::size_t read_buffer = 8192;

// Body bytes the first scan looks at when Squid sends no preview: REQMOD
// scans once it holds more than this, RESPMOD once it holds at least this.
inline constexpr std::size_t first_body_bytes = 4096;

// Largest chunk of a stored response body in an answer (the last may be smaller).
inline constexpr std::uint64_t answer_chunk = 8192;

// Body bytes framed into one write when a stored body is sent: sixteen chunks.
inline constexpr std::uint64_t answer_batch = 16 * answer_chunk;

// Longest chunk-size line accepted, without its "\r\n"; more, still without
// a line end, is refused rather than buffered.
inline constexpr std::size_t max_chunk_header = 64;

// Connections the listener queues before accepting them.
inline constexpr int listen_backlog = 128;

// Pause before accepting again when the system ran out of descriptors or
// memory, so a full table does not spin the listener.
inline constexpr std::chrono::milliseconds accept_backoff{100};

} // namespace icap::sizes
