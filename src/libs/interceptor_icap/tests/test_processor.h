#pragma once

// A policy processor for tests: hooks decide each verdict, and the selector
// hands the same processor to every user unless a chooser picks one per user.
#include "http/request.h"
#include "http/response.h"
#include "policy/processors.h"

#include <functional>
#include <memory>
#include <string>

namespace icap_test {

class test_processor : public br::iprocessor {
public:
    using request_hook = std::function<br::request_result(br::processing_step, std::shared_ptr<http::request>,
                                                          br::object_info&)>;
    using response_hook =
        std::function<br::response_result(br::processing_step, std::shared_ptr<http::request>,
                                          std::shared_ptr<http::response>, br::object_info&)>;

    std::wstring name = L"test";
    // An unset hook is an empty std::function, which tests false and so leads to the pass-through
    // verdict instead of a bad_function_call.
    request_hook on_request;
    response_hook on_response;

    std::wstring get_name() const override { return name; }
    br::request_result process_request(br::processing_step step, std::shared_ptr<http::request> request,
                                       br::object_info& info) const override
    {
        if (on_request)
            return on_request(step, std::move(request), info);
        return {br::request_verdict::allow, nullptr};
    }
    br::response_result process_response(br::processing_step step, std::shared_ptr<http::request> request,
                                         std::shared_ptr<http::response> response,
                                         br::object_info& info) const override
    {
        if (on_response)
            return on_response(step, std::move(request), std::move(response), info);
        return {br::response_verdict::unchanged, nullptr};
    }
};

class test_processors : public br::processors {
public:
    explicit test_processors(std::shared_ptr<br::iprocessor> p = nullptr, std::string member_text = "default")
        : processor(std::move(p)), member(std::move(member_text))
    {
    }
    std::shared_ptr<br::iprocessor> get_processor(const std::string& user_name, const std::string&,
                                                  std::string& m) override
    {
        // A chooser that is set decides alone: when it returns null, null goes back to the caller,
        // with no fallback to `processor`.
        auto chosen = choose ? choose(user_name) : processor;
        // With no processor found, the caller's `m` keeps the value it came with.
        if (chosen)
            m = member;
        return chosen;
    }
    std::shared_ptr<br::iprocessor> processor;
    std::string member;
    // When set, picks the processor by user name instead of `processor`.
    std::function<std::shared_ptr<br::iprocessor>(const std::string& user_name)> choose;
};

// A block page response with the given body.
inline std::shared_ptr<http::response> block_page(const std::string& body)
{
    auto r = std::make_shared<http::response>();
    r->version = "HTTP/1.1";
    r->status_code = 403;
    r->reason = "Forbidden";
    r->headers.add_header({true, "Content-Type", "text/html"});
    // Counted from the same string as the body, so the two agree: "blocked" gives 7.
    r->headers.add_header({true, "Content-Length", std::to_string(body.size())});
    r->body = std::make_shared<std::string>(body);
    return r;
}

} // namespace icap_test
