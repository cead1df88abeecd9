/*
 * Holds one HTTP response as plain public fields, with the parsed head, its raw text and a shared
 * body that stays null until bytes arrive.
 */
#pragma once

#include "http/headers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace http {

class response {
public:
    std::string version;
    std::uint32_t status_code = 0;
    std::string reason;
    http::headers headers;
    std::string raw_header;
    std::shared_ptr<std::string> body; // null: no body

    void serialize_http_header(std::string& text) const;
    void append_to_body(std::shared_ptr<std::string> bytes);
};

} // namespace http
