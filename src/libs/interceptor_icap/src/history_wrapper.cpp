#include "history_wrapper.h"

#include "history/event_view.h"
#include "history/writer.h"
#include "http/request.h"
#include "http/response.h"
#include "interceptor_icap/icap_message.h"
#include "scan_result.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace icap {

namespace {

constexpr std::uint64_t max_duration_ms = 3'600'000;

// Content-Length as a signed decimal (leading blanks and a sign allowed,
// reading stops at the first other character). A negative value is stored as
// 0: written as an unsigned number it would be out of the reader's range and
// cost the whole file.
std::uint64_t content_length(const http::headers& headers)
{
    std::string value;
    headers.get_header("Content-Length", value);
    if (value.empty()) {
        return 0;
    }
    const long long n = std::strtoll(value.c_str(), nullptr, 10);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The value of the first header of that name, empty when there is none, as
// get_header gives it but without a copy.
std::string_view header_value(const http::headers& headers, std::string_view name)
{
    const auto it = http::find_header(headers.entries, name);
    return it == headers.entries.end() ? std::string_view() : std::string_view(it->value);
}

std::string low_bytes(const std::wstring& text)
{
    std::string out(text.size(), '\0');
    std::transform(text.begin(), text.end(), out.begin(),
                   [](wchar_t c) { return static_cast<char>(static_cast<unsigned char>(c & 0xff)); });
    return out;
}

} // namespace

history_wrapper::history_wrapper(std::shared_ptr<history::iwriter> w, std::set<std::wstring> hidden,
                                 std::uint64_t m)
    : writer(std::move(w)), hidden_policies(std::move(hidden)), modules(m)
{
}

void history_wrapper::save_history(const icap_message& message, const scan_result& result) const
{
    if (!writer) {
        return;
    }
    // The module bit is a signed 32-bit value widened with its sign.
    const auto module_bits = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(message.info.scan_info.module)));
    if ((module_bits & modules) == 0) {
        return;
    }
    if (hidden_policies.count(result.policy) != 0) {
        return;
    }
    try {
        save_record(message, result);
    } catch (...) {
        // Losing one event must never disturb the transaction's answer.
    }
}

void history_wrapper::save_record(const icap_message& message, const scan_result& result) const
{
    // The texts stay where the transaction holds them; the writer packs
    // them before this returns.
    history::event_view e;
    e.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    e.iid = static_cast<std::uint64_t>(message.incident);

    // Durations come from the monotonic clock, so a clock change cannot stretch or shrink them.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - message.created_steady);
    if (elapsed.count() > 0) {
        e.duration =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed.count()) / 1000, max_duration_ms);
    }

    const br::object_info& info = message.info;
    e.timing = info.timing;
    e.flags = info.scan_flags;
    e.categories = info.categories;
    e.trusted = info.trusted ? 1 : 0;

    e.user_ip = message.header.client_ip;
    e.user_eui = message.header.client_eui;
    e.user_name = message.header.user_name;
    const std::string policy = low_bytes(result.policy);
    e.policy = policy;
    e.member = result.member;

    e.module = static_cast<std::uint32_t>(info.scan_info.module);
    e.param1 = info.scan_info.result_text;
    e.param2 = info.scan_info.result_details;
    e.mtime = info.scan_info.duration;

    e.level = static_cast<std::uint32_t>(result.process_type);
    e.verdict = static_cast<std::uint32_t>(result.verdict);

    const auto& request = message.body.request;
    if (request) {
        e.method = convert_to_method(request->method);
        e.url = request->uri;
        e.referer = header_value(request->headers, "Referer");
        e.host = header_value(request->headers, "Host");
        e.user_agent = header_value(request->headers, "User-Agent");
    }

    e.message = static_cast<std::uint32_t>(message.header.method);
    const bool headers_only = result.process_type == process_type::headers_only;

    if (message.header.method == icap_method::reqmod && request) {
        if (request->body) {
            e.size = request->body->size();
        }
        if (headers_only) {
            e.size_approx = content_length(request->headers);
        }
    }

    const auto& response = message.body.response;
    if (message.header.method == icap_method::respmod && response && response->body) {
        e.size = response->body->size();
        e.content_type = header_value(response->headers, "Content-Type");
        if (headers_only) {
            e.size_approx = content_length(response->headers);
        }
    }

    writer->write(e);
}

} // namespace icap
