#pragma once

#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"

#include <memory>
#include <string>
#include <vector>

namespace http {

class request_factory {
public:
    // Null when `text` holds no "\r\n\r\n"; bytes after it become the body.
    static std::shared_ptr<request> construct(const std::string& text);
};

class response_factory {
public:
    static std::shared_ptr<response> construct(const std::string& text);
};

class http_parser {
public:
    using iterator = std::string::const_iterator;
    static void parse_request_headers(const std::shared_ptr<request>& r, iterator begin, iterator end);
    static void parse_response_headers(const std::shared_ptr<response>& r, iterator begin, iterator end);
    static void parse_headers(headers& h, std::vector<std::string>::const_iterator first,
                              std::vector<std::string>::const_iterator last);
};

// Media type and charset of a Content-Type value; `charset` is left as given
// when the value names none.
void parse_content_type(const std::string& value, std::string& media_type, std::string& charset);
// File name of a Content-Disposition value; `file_name` is left as given when none.
void parse_filename(const std::string& content_type, const std::string& content_disposition,
                    std::string& file_name);

} // namespace http
