#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <cstdint>
#include <memory>
#include <string>

namespace adult::phrases {
class imatcher;
} // namespace adult::phrases

namespace blacklist {
class imatcher;
} // namespace blacklist

namespace localization {
class factory;
} // namespace localization

namespace http {
class request;
class response;
} // namespace http

namespace br {

class heuristics_analyzer;
struct services_ex;

// A policy's adult checks outside HTML parsing. On the request side: the URL
// heuristics and the IWF hashed URL list; on the response side: the weighted
// phrase scan of text bodies that the HTML check does not scan.
class adult {
public:
    // Reads the heuristics phrase file when heuristics are on; a file that
    // cannot be read throws.
    adult(const rule_adult& rule, std::uint64_t blocked, const services_ex& services);

    request_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;

    // Response side: 1 block, 2 unchanged, 3 wait for the full body (partial only).
    response_result process_response(bool partial, const std::shared_ptr<http::request>& request,
                                     const std::shared_ptr<http::response>& response,
                                     object_info& record) const;

    // The body in UTF-8 for the phrase scan; `out` stays empty when the body
    // is empty or cannot be decoded. A charset without a converter throws.
    void encode_body(const std::string& media_type, const std::string& charset,
                     const std::shared_ptr<std::string>& body, std::string& out) const;

    // Whether every category of the mask is trusted and none is blocked.
    bool is_trusted(std::uint64_t categories) const;

private:
    rule_adult rule_;
    std::uint64_t blocked_;
    std::shared_ptr<const heuristics_analyzer> heuristics_;
    std::shared_ptr<::adult::phrases::imatcher> phrases_;
    std::shared_ptr<const blacklist::imatcher> iwf_list_;
    std::shared_ptr<const iresponder> responder_;
    std::shared_ptr<localization::factory> codecs_;
};

// The body length the response states in Content-Length, else the size of
// the body it holds.
std::uint64_t get_approximate_length(const std::shared_ptr<http::response>& response);

// Whether a mask counts as trusted under these adult settings: trust switched
// on, mask not 0, every category trusted, none blocked.
bool categories_trusted(const rule_adult& rule, std::uint64_t blocked, std::uint64_t mask);

// ASCII letters A to Z lowered in place; other bytes kept.
void lower_ascii_in_place(std::string& text);

} // namespace br
