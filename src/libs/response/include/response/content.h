#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace vq::content {
class exact_engine;
class regex_engine;
class stream_engine;
} // namespace vq::content

namespace http {
class request;
class response;
} // namespace http

namespace br {

struct services_ex;

// A policy's file and content rules on responses: size, media type, charset
// and file name on the headers, the detected file type on the first bytes.
// Read-only after construction.
class content {
public:
    content(const rule_files& rules, const services_ex& services);
    content(const content&) = delete;
    content& operator=(const content&) = delete;
    virtual ~content() = default;

    // 1 block or 2 unchanged.
    response_result process_response_headers(const std::shared_ptr<http::request>& request,
                                             const std::shared_ptr<http::response>& response,
                                             object_info& record) const;
    response_result process_response_partial_body(const std::shared_ptr<http::request>& request,
                                                  const std::shared_ptr<http::response>& response,
                                                  object_info& record) const;

private:
    std::shared_ptr<iresponder> responder_;
    std::shared_ptr<vq::content::exact_engine> charset_engine_;
    std::shared_ptr<vq::content::exact_engine> content_type_engine_;
    std::shared_ptr<vq::content::regex_engine> file_name_engine_;
    std::shared_ptr<vq::content::stream_engine> file_type_engine_;
    std::set<std::string> file_names_;
    std::set<std::string> charsets_;
    std::set<std::string> file_types_;
    std::set<std::string> content_types_;
    bool use_url_as_filename_;
    std::uint64_t max_file_size_;
};

// The response's file name: Content-Disposition's filename, else (when
// allowed) the last path segment of the request target for downloads.
std::string get_filename(bool use_url_as_filename, const std::shared_ptr<http::request>& request,
                         const std::shared_ptr<http::response>& response);

} // namespace br
