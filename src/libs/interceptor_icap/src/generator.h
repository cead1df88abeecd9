#pragma once

#include "errors.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace icap {

class icap_message;

inline constexpr const char* service_tag = "K4TQ8ZR2-61M5-0";

// Answers shared by REQMOD and RESPMOD.
class generator {
public:
    static std::string generate_continue_transaction(const icap_message& message);
    static std::string generate_204_not_interesting(const icap_message& message);
    // hex(size) "\r\n" data "\r\n"; empty data is a server_error.
    static std::string generate_repack_of_intermediate_body_chunk(const std::shared_ptr<std::string>& data);
    // The common "ICAP/1.0 200 OK" + Server + ISTAG lines.
    static std::string ok_head(const icap_message& message);
};

// Lower-case hexadecimal without leading zeros.
std::string to_hex(std::size_t n);

// The framing every answer is built from, written once for both methods.
namespace framing {

// The chunk that ends a body.
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

// hex(size) "\r\n" data "\r\n".
void append_chunk(std::string& out, std::string_view data);

// "Encapsulated: <head_entity>=0, <body_entity>=<head size>\r\n\r\n" and the
// head; the head entity is left out when the head is empty. `body_entity`
// is "req-body", "res-body" or "null-body".
void append_encapsulated(std::string& out, std::string_view head_entity, const std::string& head,
                         std::string_view body_entity);

} // namespace framing

class reqmod_generator {
public:
    static std::string generate_forbidden(const icap_message& message);
    static std::string generate_repack_of_full_message(const icap_message& message);
    static std::string generate_repack_of_partial_4096_message(const icap_message& message);
    static std::string generate_repack_of_preview_message(const icap_message& message);
};

// The four fixed error answers (plain text body, then the connection closes).
class error_generator {
public:
    static std::string generate_reply(const protocol_error& e);
    static std::string generate_reply(const server_error& e);
    static std::string generate_reply(const std::exception& e);
    static std::string generate_reply();
};

// The OPTIONS answer; "Methods: REQMOD" when the URI contains "/reqmod".
std::string generate_options_reply(const std::string& icap_uri);

} // namespace icap
