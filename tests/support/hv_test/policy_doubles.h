#pragma once

// Stand-ins for the policy engine's collaborators in tests and benchmarks: a
// policy that lets everything pass under its name, and a logger that drops
// everything.

#include "policy/processors.h"

#include <cstdint>
#include <memory>
#include <string>

namespace hv_test {

// A policy that answers every step with "nothing to do".
class named_processor : public br::iprocessor {
public:
    explicit named_processor(std::wstring n) : name(std::move(n)) {}
    std::wstring get_name() const override { return name; }
    br::request_result process_request(br::processing_step, std::shared_ptr<http::request>,
                                       br::object_info&) const override
    {
        return {};
    }
    br::response_result process_response(br::processing_step, std::shared_ptr<http::request>,
                                         std::shared_ptr<http::response>, br::object_info&) const override
    {
        return {br::response_verdict::unchanged, nullptr};
    }
    std::wstring name;
};

class quiet_logger : public br::ilogger {
public:
    void request_processing_error(const char*) override {}
    void response_processing_error(const char*) override {}
    void ldap_search_timeouted(const std::string&) override {}
    void ldap_search_error(const std::string&) override {}
    void user_matched(const std::string&, const std::string&, const std::wstring&, const std::string&,
                      std::uint64_t, std::uint64_t) override
    {
    }
};

} // namespace hv_test
