#pragma once

#include "policy/policy.h"
#include "policy/responder.h"
#include "response/block_page/page_generator.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace br {

// Whole content of a file as bytes; empty for an empty path or a file that
// cannot be opened.
std::string get_html(const std::string& path);

// What a responder is built from; the factory reads the files.
struct responder_options {
    std::string product_name;
    std::string product_version;
    std::string page_template;
    std::string bypass_partial; // already prepared; empty when bypassing is off
    std::wstring image_name;    // empty when the image file could not be opened
    std::vector<std::uint8_t> image_data;
    bool hide_result_info = true;
    bool show_debug = false;
};

// Block pages and the replacement image of one policy. Read-only after
// construction, so calls from any thread need no lock.
class responder final : public iresponder {
public:
    // Throws std::runtime_error when a text the pages need is missing, and
    // std::system_error when the host name cannot be read.
    responder(const std::wstring& policy_name, const responder_options& options);

    std::shared_ptr<http::response> create_blocked_response(const response_params& params) const override;
    std::shared_ptr<http::response> create_redirect_response(const response_params& params) const override;
    std::shared_ptr<http::response>
    create_replace_image_response(const response_params& params) const override;

    const std::string& server_name() const { return server_name_; }
    const std::string& policy_name() const { return policy_name_; }

private:
    std::string policy_name_;
    std::string server_name_;
    std::string product_name_;
    std::string version_;
    std::string page_template_;
    std::string bypass_partial_;
    std::wstring image_name_;
    std::vector<std::uint8_t> image_data_;
    bool hide_result_info_;
    bool show_debug_;

    // The per-block values, by slot of the templates below.
    enum slot : std::size_t {
        slot_timestamp,
        slot_module,
        slot_result_info,
        slot_debug_info,
        slot_duration,
        slot_categories,
        slot_uri,
        slot_incident,
        slot_user_name,
        slot_user_ip,
        slot_bypass,
        slot_count
    };
    std::string reason_;
    std::string fixed_server_name_;
    std::string fixed_version_;
    std::string fixed_result_id_;
    std::string fixed_policy_;
    page_template bypass_page_;
    page_template blocked_page_;
};

struct responder_factory {
    // Reads the block page, the bypass fragment (only when bypassing is
    // allowed) and the replacement image named by the options.
    static std::shared_ptr<iresponder> create_responder(const std::wstring& policy_name, bool bypass_allowed,
                                                        bool bypass_token_required,
                                                        const response_options& options);
};

// The local time as the block pages print it: 2024-Mar-05 14:07:09.
// Throws std::runtime_error when the local time cannot be determined.
std::string block_page_timestamp(std::time_t when);

} // namespace br
