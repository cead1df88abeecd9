/*
 * Builds the answers sent in place of a blocked response: a 403 page, or a 200 with a replacement
 * image. The factory reads the page, the bypass fragment and the image from files, and the
 * constructor turns the two texts into templates with the unchanging values already in place.
 * After that a block only fills an array of per-response values and joins it with the templates,
 * leaving the responder itself unchanged.
 */
#include "response/block_page/responder.h"

#include "http/response.h"
#include "response/block_page/page_generator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace br {

namespace {

// Shorter block pages are filled up to this size with spaces; a page of 200 bytes gets 313 of
// them.
constexpr std::size_t min_padded_body = 513;

// An unopened file and an empty one both give no bytes; opened tells them apart.
std::vector<std::uint8_t> read_bytes(const std::string& path, bool& opened)
{
    std::vector<std::uint8_t> out;
    std::ifstream in(path, std::ios::binary);
    opened = static_cast<bool>(in);
    if (!opened) {
        return out;
    }
    char buffer[1024];
    // The last short read fails but still delivers bytes, so the count is tested as well. For a
    // file of 1500 bytes the first read gives 1024, the second fails with 476 counted, and the
    // third counts 0 and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        out.insert(out.end(), buffer, buffer + in.gcount());
    }
    return out;
}

std::string narrow_policy_name(const std::wstring& name)
{
    std::string out;
    out.reserve(name.size());
    for (wchar_t c : name) {
        out += static_cast<char>(static_cast<std::uint32_t>(c) % 256);
    }
    return out;
}

// A path without a slash is taken whole; one that ends in a slash gives an empty name, which the
// constructor refuses.
std::wstring file_name_part(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::wstring(name.begin(), name.end());
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one would match at
// every position.
void replace_all(std::string& text, const std::string& what, const std::string& with)
{
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

// Tells for which modules the result text is moved into an HTML comment when hiding is switched
// on.
bool result_hidden_for(module_type m)
{
    return m == module_type::heuristics || m == module_type::phrases || m == module_type::dynamic_categories;
}

} // namespace

// An empty path and a file that cannot be opened both give an empty text. The constructor refuses
// that for the block page but accepts it for the bypass fragment.
std::string get_html(const std::string& path)
{
    if (path.empty()) {
        return {};
    }
    bool opened = false;
    const auto bytes = read_bytes(path, opened);
    return std::string(bytes.begin(), bytes.end());
}

std::string block_page_timestamp(std::time_t when)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r takes the C library's time-zone lock: each thread keeps the
    // text of the last second it formatted.
    thread_local std::time_t cached_when = static_cast<std::time_t>(-1);
    thread_local std::string cached_text;
    // -1 marks a cache that holds nothing yet, so a real time of -1 is formatted on each call.
    if (when == cached_when && when != static_cast<std::time_t>(-1)) {
        return cached_text;
    }
    std::tm local{};
    // The month is used as an index into the table of names, so its range is checked first.
    if (localtime_r(&when, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
        throw std::runtime_error("responder::create_blocked_response - cannot determine the local time");
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The text is stored before its time. If the copy throws, the old time still stands beside the
    // old text and the cache stays consistent.
    cached_text = text;
    cached_when = when;
    return cached_text;
}

// Refuses each missing part except the bypass fragment, which is empty when no bypass is allowed.
// All later responses rely on these checks and do not repeat them.
responder::responder(const std::wstring& policy_name, const responder_options& options)
    : policy_name_(narrow_policy_name(policy_name)), product_name_(options.product_name),
      version_(options.product_version), page_template_(options.page_template),
      bypass_partial_(options.bypass_partial), image_name_(options.image_name),
      image_data_(options.image_data), hide_result_info_(options.hide_result_info),
      show_debug_(options.show_debug)
{
    if (product_name_.empty()) {
        throw std::runtime_error("responder::responder - product name is empty");
    }
    if (version_.empty()) {
        throw std::runtime_error("responder::responder - product version is empty");
    }
    if (page_template_.empty()) {
        throw std::runtime_error("responder::responder - text for blocked response is empty");
    }
    // The factory leaves the name empty when the image file could not be opened, so this message
    // separates that case from a file that opened but held nothing, which the next test catches.
    if (image_name_.empty()) {
        throw std::runtime_error("responder::responder - image name for blocked response is empty");
    }
    if (image_data_.empty()) {
        throw std::runtime_error("responder::responder - image contents for blocked response is empty");
    }
    char host[1024] = {};
    // The last byte is kept out of the call and stays zero, so the name is terminated even if it
    // was cut to fit.
    if (gethostname(host, sizeof host - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "responder::responder - gethostname");
    }
    server_name_ = host;

    // The page and the fragment are searched for placeholders once; the
    // values that never change go into their text now.
    reason_ = "Forbidden by " + product_name_;
    // These strings are escaped here because a fixed macro goes into the template text as it is.
    // The templates copy them while being built and keep no pointer to them.
    fixed_server_name_ = html_escape(server_name_);
    fixed_version_ = html_escape(version_);
    fixed_result_id_ = html_escape("Blocked");
    fixed_policy_ = html_escape(policy_name_);
    std::vector<page_template::macro> macros = {
        {"SERVERNAME", 0, &fixed_server_name_},
        {"TIMESTAMP", slot_timestamp},
        {"VERSION", 0, &fixed_version_},
        {"MODULE", slot_module},
        {"RESULT_ID", 0, &fixed_result_id_},
        {"RESULT_INFO", slot_result_info},
        {"DEBUG_INFO", slot_debug_info},
        {"DURATION", slot_duration},
        {"CATEGORIES", slot_categories},
        {"URI", slot_uri},
        {"INCIDENT", slot_incident},
        {"USER_NAME", slot_user_name},
        {"USER_IP", slot_user_ip},
        {"POLICY", 0, &fixed_policy_},
    };
    // The fragment is expanded before BYPASS has a value: its own
    // "{{BYPASS}}" stays as written.
    bypass_page_ = page_template(bypass_partial_, macros);
    // Adding the macro only now also keeps the fragment from reading slot_bypass, the very string
    // it is expanded into for each response.
    macros.push_back({"BYPASS", slot_bypass});
    blocked_page_ = page_template(page_template_, macros);
}

// Each value is escaped as it enters its slot, because the template inserts slots unchanged. Only
// numbers and the markup written here go in directly. The slots are local to the call, so no value
// carries over to the next response.
std::shared_ptr<http::response> responder::create_blocked_response(const response_params& params) const
{
    auto response = std::make_shared<http::response>();
    response->version = "HTTP/1.1";
    response->status_code = 403;
    response->reason = reason_;

    const scan_info& info = params.info;
    std::string values[slot_count];
    html_escape_append(values[slot_timestamp], block_page_timestamp(std::time(nullptr)));
    html_escape_append(values[slot_module], module_type_name(info.module));
    std::string& result = values[slot_result_info];
    result.reserve(info.result_text.size() + info.result_details.size() + 1);
    html_escape_append(result, info.result_text);
    result += ' ';
    html_escape_append(result, info.result_details);
    // The comment marks are added after the escaping; escaped with the rest, they would show up as
    // text and hide nothing.
    if (hide_result_info_ && result_hidden_for(info.module)) {
        result = "HIDDEN (but visible in page source) <!--" + result + "-->";
    }
    if (show_debug_) {
        values[slot_debug_info] = "<pre id='pre_debug_info'>";
        html_escape_append(values[slot_debug_info], info.debug_text);
        values[slot_debug_info] += "</pre>";
    } else {
        values[slot_debug_info] = "N/A";
    }
    // Numbers need no escaping.
    values[slot_duration] = std::to_string(info.duration);
    html_escape_append(values[slot_categories], params.categories);
    html_escape_append(values[slot_uri], params.uri);
    values[slot_incident] = std::to_string(params.incident_id);
    html_escape_append(values[slot_user_name], params.user_name);
    html_escape_append(values[slot_user_ip], params.user_ip);
    // The administrator's fragment may use the other macros; it is expanded
    // on its own first, then goes into the page as one value.
    bypass_page_.expand(values, values[slot_bypass]);

    std::size_t size = blocked_page_.literal_size();
    // This is a size estimate for one allocation. It counts each value once, so a page that uses a
    // macro twice may still make the string grow.
    for (const auto& v : values) {
        size += v.size();
    }
    auto body = std::make_shared<std::string>();
    body->reserve(std::max(size, min_padded_body));
    blocked_page_.expand(values, *body);
    // Padding comes before the headers are set, so that Content-Length counts the added spaces.
    if (body->size() < min_padded_body) {
        body->append(min_padded_body - body->size(), ' ');
    }
    response->headers.entries.reserve(5);
    // The length is taken while body still owns the text; the pointer is moved into the response
    // further down.
    response->headers.set_header("Content-Length", std::to_string(body->size()));
    response->headers.set_header("Content-Type", "text/html; charset=utf-8");
    response->headers.set_header("X-Halvetra-Version", version_);
    response->headers.set_header("X-Halvetra-IID", std::to_string(params.incident_id));
    response->headers.set_header("X-Halvetra-Timing", std::to_string(info.duration));
    response->body = std::move(body);
    return response;
}

// The answer is a null pointer, not an empty response, so a caller must test it before use.
std::shared_ptr<http::response> responder::create_redirect_response(const response_params&) const
{
    return {};
}

// The parameters play no part: each call gives the same picture, in a copy of its own, so a change
// to one response cannot reach another. The content type is fixed, so the configured file has to
// be a GIF.
std::shared_ptr<http::response> responder::create_replace_image_response(const response_params&) const
{
    auto response = std::make_shared<http::response>();
    response->version = "HTTP/1.1";
    response->status_code = 200;
    response->reason = "OK Replacement Image by Halvetra";
    response->body = std::make_shared<std::string>(image_data_.begin(), image_data_.end());
    response->headers.set_header("Content-Type", "image/gif");
    response->headers.set_header("Content-Length", std::to_string(response->body->size()));
    return response;
}

// Tests the options before it touches a file, so an unset path is reported by its purpose. What
// the files contain is judged afterwards by the responder constructor.
std::shared_ptr<iresponder> responder_factory::create_responder(const std::wstring& policy_name,
                                                                bool bypass_allowed,
                                                                bool bypass_token_required,
                                                                const response_options& options)
{
    static const char* const where = "responder_factory::create_responder - ";
    if (policy_name.empty()) {
        throw std::runtime_error(std::string(where) + "the policy name is empty");
    }
    if (options.product_name.empty()) {
        throw std::runtime_error(std::string(where) + "the product name is empty");
    }
    if (options.product_version.empty()) {
        throw std::runtime_error(std::string(where) + "the version is empty");
    }
    if (options.blocked_page.empty()) {
        throw std::runtime_error(std::string(where) +
                                 "the path to HTML file to be used for blocking is empty");
    }
    if (options.bypass_page.empty()) {
        throw std::runtime_error(std::string(where) + "the path to HTML file with bypass partials is empty");
    }
    if (options.blocked_image.empty()) {
        throw std::runtime_error(std::string(where) +
                                 "the path to transparent image file to be used for blocking is empty");
    }
    responder_options built;
    built.product_name = options.product_name;
    built.product_version = options.product_version;
    built.page_template = get_html(options.blocked_page);
    bool image_opened = false;
    built.image_data = read_bytes(options.blocked_image, image_opened);
    if (image_opened) {
        built.image_name = file_name_part(options.blocked_image);
    }
    // Without a bypass the fragment stays empty, and {{BYPASS}} in the page then expands to
    // nothing.
    if (bypass_allowed) {
        built.bypass_partial = get_html(options.bypass_page);
        // This name is not in the macro list of the constructor and would stay in the page as
        // written, so it is replaced before the template is built.
        replace_all(built.bypass_partial, "{{BYPASS_TOKEN_REQUIRED}}",
                    bypass_token_required ? "true" : "false");
    }
    built.hide_result_info = options.hide_result_info;
    built.show_debug = options.show_debug;
    return std::make_shared<responder>(policy_name, built);
}

} // namespace br
