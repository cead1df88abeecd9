#include "interceptor_icap/icap_message.h"

#include "errors.h"
#include "http/line_breaks.h"
#include "http/request.h"
#include "http/response.h"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string_view>

namespace icap {
namespace {

// Separator sets as tables: the splitters below test each byte once, where
// find_first_of would search the set with memchr for every byte of a head.
struct char_set {
    std::array<bool, 256> in{};
    constexpr explicit char_set(std::string_view chars)
    {
        for (char c : chars)
            in[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
    // The first separator at or after `from`, or s.size().
    std::size_t find(std::string_view s, std::size_t from) const
    {
        while (from < s.size() && !(*this)(s[from]))
            ++from;
        return from;
    }
};

// CR and LF, found with memchr: the head's lines are its longest runs.
struct line_break_set {
    constexpr bool operator()(char c) const { return c == '\r' || c == '\n'; }
    static std::size_t find(std::string_view s, std::size_t from) { return http::find_line_break(s, from); }
};

constexpr char_set white(" \t\n\v\f\r");
constexpr line_break_set line_ends;
constexpr char_set blanks(" \t");
constexpr char_set commas(",");
constexpr char_set equals("=");

std::string_view trim(std::string_view s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && white(s[b]))
        ++b;
    while (e > b && white(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Calls `visit` with each part of `s` split at runs of any of `seps`; a
// leading or trailing separator gives an empty part there. The parts are
// views into `s`; nothing is allocated (this runs for every transaction).
template <class Set, class Visit>
void for_each_part(std::string_view s, const Set& seps, Visit&& visit)
{
    const std::size_t n = s.size();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = seps.find(s, pos);
        if (next == n) {
            visit(s.substr(pos));
            return;
        }
        visit(s.substr(pos, next - pos));
        pos = next;
        while (pos < n && seps(s[pos]))
            ++pos;
        if (pos == n) {
            visit(std::string_view());
            return;
        }
    }
}

// The first N parts as for_each_part cuts them, and how many parts there are.
template <std::size_t N>
struct leading_parts {
    std::array<std::string_view, N> part{};
    std::size_t count = 0;
};

template <std::size_t N>
leading_parts<N> split_leading(std::string_view s, const char_set& seps)
{
    leading_parts<N> r;
    for_each_part(s, seps, [&r](std::string_view p) {
        if (r.count < N)
            r.part[r.count] = p;
        ++r.count;
    });
    return r;
}

std::int64_t to_int64(std::string_view text)
{
    // Whole text: one optional sign, then decimal digits.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw std::invalid_argument("icap - invalid number '" + std::string(text) + "'");
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            throw std::invalid_argument("icap - invalid number '" + std::string(text) + "'");
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            throw std::out_of_range("icap - number out of range '" + std::string(text) + "'");
        value = value * 10 + digit;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

} // namespace

std::vector<encapsulated_info> encapsulated_parser::parse(const std::string& value)
{
    std::vector<encapsulated_info> result;
    result.reserve(3); // as many as an ICAP head ever names
    for_each_part(value, commas, [&result](std::string_view raw) {
        auto part = trim(raw);
        auto pieces = split_leading<2>(part, equals);
        if (pieces.count != 2)
            throw std::runtime_error(
                "encapsulated_parser - found incorrect name=value in Encapsulated field");
        const auto& name = pieces.part[0];
        encapsulated_entity entity;
        if (name == "req-hdr")
            entity = encapsulated_entity::req_hdr;
        else if (name == "res-hdr")
            entity = encapsulated_entity::res_hdr;
        else if (name == "req-body")
            entity = encapsulated_entity::req_body;
        else if (name == "res-body")
            entity = encapsulated_entity::res_body;
        else if (name == "opt-body")
            entity = encapsulated_entity::opt_body;
        else if (name == "null-body")
            entity = encapsulated_entity::null_body;
        else
            throw std::runtime_error(
                "encapsulated_parser - incorrect entity type found in Encapsulated field");
        result.push_back(encapsulated_info{entity, to_int64(pieces.part[1])});
    });
    for (std::size_t i = 1; i < result.size(); ++i)
        if (result[i].offset < result[i - 1].offset)
            throw std::runtime_error(
                "encapsulated_parser - semantic check failed, offsets must be in acsending order");
    return result;
}

icap_header icap_header::parse(const icap::auth_labels& labels, std::string_view head)
{
    icap_header h;
    // The header lines are taken as they come; the request line is checked
    // once all are in, so its errors come after the line count's as ever.
    std::string_view request_line;
    std::size_t lines = 0;
    for_each_part(head, line_ends, [&](std::string_view line) {
        if (lines++ == 0) {
            request_line = line;
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos)
            return;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        auto& target = name.find("X-") != std::string_view::npos ? h.x_headers : h.headers;
        // A repeated name keeps its last value.
        auto at = target.lower_bound(name);
        if (at != target.end() && at->first == name)
            at->second.assign(value);
        else
            target.emplace_hint(at, std::string(name), std::string(value));
    });
    if (lines < 2)
        throw protocol_error("icap_header - number of lines in ICAP header is too small");
    auto first = split_leading<3>(request_line, blanks);
    if (first.count != 3)
        throw protocol_error("icap_header - cannot parse first line of ICAP header");
    if (first.part[0] == "OPTIONS")
        h.method = icap_method::options;
    else if (first.part[0] == "REQMOD")
        h.method = icap_method::reqmod;
    else if (first.part[0] == "RESPMOD")
        h.method = icap_method::respmod;
    else
        throw protocol_error("icap_header - unknown ICAP method found");
    h.uri.assign(first.part[1]);
    h.version.assign(first.part[2]);

    if (auto it = h.headers.find("Encapsulated"); it != h.headers.end())
        h.encapsulated = encapsulated_parser::parse(it->second);
    if (auto it = h.x_headers.find("X-Client-EUI"); it != h.x_headers.end()) {
        h.client_eui = it->second;
        for (auto& c : h.client_eui)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    }
    if (auto it = h.x_headers.find("X-Client-IP"); it != h.x_headers.end())
        h.client_ip = it->second;
    if (auto it = h.x_headers.find("X-Client-Name"); it != h.x_headers.end())
        h.user_name = it->second;
    else if (auto it2 = h.x_headers.find("X-Client-Username"); it2 != h.x_headers.end())
        h.user_name = it2->second;

    // A label field matches only when both it and the request's value are
    // non-empty: Squid sends no X-Client-EUI by default, and an empty field
    // must not hand a label's identity to every such request.
    if (h.user_name.empty() && labels.enabled) {
        for (const auto& label : labels.items) {
            bool ip = !label.user_ip.empty() && !h.client_ip.empty() && label.user_ip == h.client_ip;
            bool eui = !label.user_eui.empty() && !h.client_eui.empty() && label.user_eui == h.client_eui;
            if (ip || eui) {
                h.user_name = label.user_name;
                break;
            }
        }
    }
    return h;
}

bool icap_header::allow_204() const
{
    auto it = headers.find("Allow");
    return it != headers.end() && it->second == "204";
}

bool icap_header::keep_connection_alive() const
{
    auto it = headers.find("Connection");
    return !(it != headers.end() && it->second == "close");
}

bool icap_header::has_entity(encapsulated_entity e) const
{
    for (const auto& info : encapsulated)
        if (info.entity == e)
            return true;
    return false;
}

void icap_body::set_response(std::shared_ptr<http::response> r)
{
    response.reset();
    response = std::move(r);
}

std::int64_t incident::get_incident()
{
    static std::atomic<std::int64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

icap_message::icap_message(std::string text)
    : created(std::chrono::system_clock::now()), created_steady(std::chrono::steady_clock::now()),
      server_text(std::move(text)), incident(incident::get_incident())
{
}

std::uint32_t convert_to_method(const std::string& method)
{
    std::string m = method;
    for (auto& c : m)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static const char* names[] = {"get", "post", "head", "delete", "options", "put", "trace", "connect"};
    for (std::uint32_t i = 0; i < 8; ++i)
        if (m == names[i])
            return i + 1;
    return 0;
}

} // namespace icap
