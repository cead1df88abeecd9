#pragma once
// Shared pieces of the request check tests: a real responder over small
// template files, and requests built from a few fields.

#include "http/request.h"
#include "http/response.h"
#include "hv_test/temp_dir.h"
#include "policy/responder.h"
#include "response/block_page/responder.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace request_test {

namespace fs = std::filesystem;

using hv_test::temp_dir;

// The page shows the URI, the module and the result, so tests can read
// what the check handed over.
inline std::shared_ptr<const br::iresponder> make_responder(const temp_dir& dir)
{
    br::response_options o;
    o.product_name = "Halvetra";
    o.product_version = "7.1.0.3141";
    o.blocked_page =
        dir.write("page.html", "{{MODULE}}|{{URI}}|{{RESULT_INFO}}|{{CATEGORIES}}|{{USER_NAME}}");
    o.bypass_page = dir.write("bypass.html", "");
    o.blocked_image = dir.write("image.gif", "GIF89a");
    o.hide_result_info = false;
    return br::responder_factory::create_responder(L"test", false, false, o);
}

inline std::shared_ptr<http::request>
make_request(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {})
{
    auto r = std::make_shared<http::request>();
    r->method = method;
    r->uri = target;
    r->version = "HTTP/1.1";
    for (const auto& [name, value] : headers) {
        r->headers.set_header(name, value);
    }
    return r;
}

inline std::shared_ptr<http::request> get(const std::string& host, const std::string& target = "/",
                                          std::vector<std::pair<std::string, std::string>> more = {})
{
    more.insert(more.begin(), {"Host", host});
    return make_request("GET", target, std::move(more));
}

inline std::string page_text(const br::request_result& r)
{
    if (!r.response || !r.response->body) {
        return {};
    }
    const auto& body = *r.response->body;
    return body.substr(0, body.find_last_not_of(' ') + 1);
}

} // namespace request_test
