#pragma once

#include <string>

namespace zradb {

// What the request checks know of one request, as the list engines read it.
struct http_message {
    std::string url;          // absolute request URL
    std::string host;         // request host, no port, no trailing dot
    std::string referer;      // Referer value, "http://" put in front when it had no scheme
    std::string content_type; // searched by the type tests; the request checks leave it empty
    std::string accept;       // Accept header
    bool xml_http_request = false;
    bool subdocument_allowed = false;
};

} // namespace zradb
