#pragma once

#include <string>

namespace icap {

class icap_message;

// The RESPMOD answers that carry an HTTP response back to Squid. Each takes
// the transaction's message read-only and returns the bytes to write.
class respmod_generator {
public:
    // The block answer: the block response with its whole body, always
    // "Connection: close". Throws server_error without a response.
    static std::string generate_forbidden(const icap_message& message);
    // The response as the message now holds it, with its whole body (null-body
    // when the body is absent or empty).
    static std::string generate_repack_of_full_message(const icap_message& message);
    // Only the answer head and the HTTP response head; the body follows as
    // separate chunks and ends with "0\r\n\r\n" (nothing at all when empty).
    static std::string generate_repack_of_message_headers(const icap_message& message);
};

} // namespace icap
