#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace http {
class response;
} // namespace http

namespace br {
class processors;
class iprocessor;
} // namespace br

namespace icap {

class icap_message;

// ICAP actions: what a scan tells the states to do.
enum class action : std::int32_t {
    pass_unmodified = 0,
    pass_adapted = 1,
    generate_artificial_response = 2, // message.body.response holds the answer (block)
    need_more_data_for_analyzis = 3,  // response side, partial scan only
};

enum class process_type : std::int32_t {
    none = 0, // no processor was found
    headers_only = 1,
    partial_body = 2,
    limited_body = 3,
    full_body = 4,
};

struct scan_result {
    action verdict = action::pass_unmodified;
    icap::process_type process_type = icap::process_type::none;
    std::wstring policy; // empty when no processor scanned
    std::string member;
};

// Asks the selector for the user's processor, records the identity in
// message.info and maps the engine's verdict to an ICAP action.
class basic_scanner {
public:
    virtual ~basic_scanner() = default;
    virtual action scan_request_impl(std::shared_ptr<br::iprocessor> processor,
                                     icap_message& message) const = 0;
    virtual action scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                                      icap_message& message) const = 0;
    virtual icap::process_type get_process_type() const = 0;

    scan_result scan_request(std::shared_ptr<br::processors> processors, icap_message& message) const;
    scan_result scan_response(std::shared_ptr<br::processors> processors, icap_message& message) const;
};

// Request side of each scanner lives in scanners.cpp; the response side of
// each (scan_response_impl, unpack_response, pack_body) in the RESPMOD sources.
class headers_scanner : public basic_scanner {
public:
    action scan_request_impl(std::shared_ptr<br::iprocessor> processor, icap_message& message) const override;
    action scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                              icap_message& message) const override;
    icap::process_type get_process_type() const override { return process_type::headers_only; }
};

class partial_body_scanner : public basic_scanner {
public:
    action scan_request_impl(std::shared_ptr<br::iprocessor> processor, icap_message& message) const override;
    action scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                              icap_message& message) const override;
    icap::process_type get_process_type() const override { return process_type::partial_body; }
};

class limited_body_scanner : public basic_scanner {
public:
    action scan_request_impl(std::shared_ptr<br::iprocessor> processor, icap_message& message) const override;
    action scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                              icap_message& message) const override;
    icap::process_type get_process_type() const override { return process_type::limited_body; }
};

class full_body_scanner : public basic_scanner {
public:
    action scan_request_impl(std::shared_ptr<br::iprocessor> processor, icap_message& message) const override;
    action scan_response_impl(std::shared_ptr<br::iprocessor> processor,
                              icap_message& message) const override;
    icap::process_type get_process_type() const override { return process_type::full_body; }

    // The decoded body when Content-Encoding is exactly "gzip" or "br", else null.
    std::shared_ptr<std::string> unpack_response(std::shared_ptr<http::response> response) const;
    // The body encoded in `encoding`, or null when there is no encoder or it fails.
    std::shared_ptr<std::string> pack_body(const std::string& encoding,
                                           std::shared_ptr<std::string> body) const;
};

} // namespace icap
