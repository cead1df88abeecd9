#pragma once

#include "interceptor_icap/icap_config.h"
#include "policy/object_info.h"
#include "policy/processors.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class request;
class response;
} // namespace http

namespace icap {

enum class icap_method : std::uint32_t { none = 0, options = 1, reqmod = 2, respmod = 3 };

enum class encapsulated_entity : std::int32_t {
    req_hdr = 1,
    res_hdr = 2,
    req_body = 3,
    res_body = 4,
    opt_body = 5,
    null_body = 6,
};

struct encapsulated_info {
    encapsulated_entity entity = encapsulated_entity::null_body;
    std::int64_t offset = 0;
};

class encapsulated_parser {
public:
    // Throws std::runtime_error (or the numeric conversion's error) on a bad value.
    static std::vector<encapsulated_info> parse(const std::string& value);
};

// Header fields by name; looked up by any string type without a copy.
using header_map = std::map<std::string, std::string, std::less<>>;

class icap_header {
public:
    icap_method method = icap_method::none;
    std::string uri;
    std::string version;
    header_map headers;   // names without "X-"
    header_map x_headers; // names containing "X-"
    std::vector<encapsulated_info> encapsulated;
    std::string user_name;
    std::string client_ip;
    std::string client_eui; // upper-cased

    // `head` is the ICAP head including its final blank line. Throws
    // icap::protocol_error, or std::runtime_error from the Encapsulated parser.
    static icap_header parse(const icap::auth_labels& labels, std::string_view head);

    bool allow_204() const;             // "Allow" is exactly "204"
    bool keep_connection_alive() const; // false only for "Connection: close"
    bool has_entity(encapsulated_entity e) const;
};

class icap_body {
public:
    std::shared_ptr<http::request> request;
    std::shared_ptr<http::response> response; // also the block response after a blocking scan

    void set_response(std::shared_ptr<http::response> r);
};

// Process-wide, thread-safe transaction counter; the first number is 1.
class incident {
public:
    static std::int64_t get_incident();
};

// One ICAP transaction. A fresh one is made for every transaction of a connection.
class icap_message {
public:
    icap_message() = default;
    explicit icap_message(std::string server_text);

    // Wall-clock creation time (timestamps) and the monotonic one (durations).
    std::chrono::system_clock::time_point created{};
    std::chrono::steady_clock::time_point created_steady{};
    std::string server_text;
    std::int64_t incident = 0;
    icap_header header;
    icap_body body;
    bool request_adapted = false;
    br::object_info info;
    // The policy chosen for the transaction, once; every scan uses it.
    std::optional<br::selection> selection;
};

// HTTP method word to the activity record's method number:
// get 1, post 2, head 3, delete 4, options 5, put 6, trace 7, connect 8, else 0.
std::uint32_t convert_to_method(const std::string& method);

} // namespace icap
