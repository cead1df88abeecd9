#pragma once

#include "http/headers.h"

#include <memory>
#include <string>

namespace http {

class request {
public:
    std::string method;
    std::string uri; // request target as received
    std::string version;
    http::headers headers;
    std::shared_ptr<std::string> body; // null: no body
    std::string raw_header;            // head exactly as parsed

    // Request line, headers and the closing blank line; never the body.
    void serialize_http_header(std::string& text) const;
    // The first call adopts the caller's buffer; later calls append to it.
    void append_to_body(std::shared_ptr<std::string> bytes);
    // Host the filters use: CONNECT authority, Host header or absolute URL,
    // without port and trailing dot. The text is the request's own: it holds
    // until the request changes or the next call answers from other fields.
    const std::string& get_host() const;

private:
    // The host parsed out of an absolute `uri`, kept for the URI it came
    // from: the checks ask for the host many times per transaction, and a
    // request belongs to one transaction on one thread.
    mutable std::string parsed_for_;
    mutable std::string parsed_host_; // as get_host answers it: port and trailing dot gone
    mutable bool parsed_ok_ = false;
    mutable std::string answer_; // the answer of the forms that are not kept above
};

} // namespace http
