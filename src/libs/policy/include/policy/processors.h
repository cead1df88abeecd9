#pragma once

#include "policy/object_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace http {
class request;
class response;
} // namespace http

namespace br {

// The phase of an ICAP transaction for which a processor is called.
enum class processing_step : std::uint32_t {
    headers = 1,
    partial_body = 2, // the preview or the first bytes of the body
    limited_body = 3, // never passed to a processor
    full_body = 4,
};

// What process_request decides. The numbers are the engine interface's own.
enum class request_verdict : std::int32_t {
    allow = 0,   // pass the request as received
    block = 1,   // answer with request_result::response instead
    adapted = 2, // the request was changed in place; pass the changed one
};

// What process_response decides. The numbers are the engine interface's own.
enum class response_verdict : std::int32_t {
    rewritten = 0,      // the body was rewritten in place
    block = 1,          // answer with response_result::response instead
    unchanged = 2,      // pass the response as received
    need_full_body = 3, // partial step only: ask again with the whole body
};

// The fixed numbers, for logs and tests that state them.
constexpr std::int32_t number(request_verdict v)
{
    return static_cast<std::int32_t>(v);
}
constexpr std::int32_t number(response_verdict v)
{
    return static_cast<std::int32_t>(v);
}

// A result built without a verdict passes its message as received.
struct request_result {
    request_verdict verdict = request_verdict::allow;
    std::shared_ptr<http::response> response; // set only with a block verdict
};

struct response_result {
    response_verdict verdict = response_verdict::unchanged;
    std::shared_ptr<http::response> response; // set only with a block verdict
};

// One policy's filtering engine. Both process calls may run concurrently on
// many threads and store the milliseconds spent in info.timing.
class iprocessor {
public:
    virtual std::wstring get_name() const = 0;
    virtual request_result process_request(processing_step step, std::shared_ptr<http::request> request,
                                           object_info& info) const = 0;
    virtual response_result process_response(processing_step step, std::shared_ptr<http::request> request,
                                             std::shared_ptr<http::response> response,
                                             object_info& info) const = 0;
    virtual ~iprocessor() = default;
};

// How the policy engine reports; callers expect no failure.
class ilogger {
public:
    virtual void request_processing_error(const char* text) = 0;
    virtual void response_processing_error(const char* text) = 0;
    virtual void ldap_search_timeouted(const std::string& information) = 0;
    virtual void ldap_search_error(const std::string& information) = 0;
    virtual void user_matched(const std::string& user, const std::string& ip, const std::wstring& policy,
                              const std::string& match_info, std::uint64_t week_day, std::uint64_t hour) = 0;
    virtual ~ilogger() = default;
};

// One policy selection: the processor, and the text of the member that
// matched (or "default").
struct selection {
    std::shared_ptr<iprocessor> processor;
    std::string member;
};

// Called once with a selection that was made off the caller's thread.
using selection_handler = std::function<void(selection)>;

// The policy selector. May return an empty handle (nothing built yet); the
// ICAP layer then passes the transaction unchanged.
class processors {
public:
    virtual ~processors() = default;
    // Writes the text of the member that matched (or "default") into `member`.
    virtual std::shared_ptr<iprocessor> get_processor(const std::string& user_name,
                                                      const std::string& user_ip, std::string& member) = 0;
    // The same selection without making the caller wait on a directory
    // look-up: the selection when it is at hand, or nothing, and then `later`
    // gets it once, on any thread, possibly before this returns. Throws what
    // get_processor throws. This form selects at once, through get_processor.
    virtual std::optional<selection>
    select_without_waiting(const std::string& user_name, const std::string& user_ip, selection_handler later)
    {
        (void)later;
        selection chosen;
        chosen.processor = get_processor(user_name, user_ip, chosen.member);
        return chosen;
    }
};

} // namespace br
