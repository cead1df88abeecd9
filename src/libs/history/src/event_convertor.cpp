#include "history/event_convertor.h"

#include "event_fields.h"
#include "history/event_keys.h"
#include "module_names.h"

#include <array>
#include <charconv>
#include <ctime>
#include <ostream>
#include <sstream>

namespace history {

namespace {

void append_number(std::uint64_t value, std::string& out)
{
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec; // 24 characters always hold a 64-bit number
    out.append(digits.data(), end);
}

// The fields of an event struct, asked for in key order.
class struct_fields {
public:
    explicit struct_fields(const event& e) : e_(e) {}
    std::uint64_t number() { return detail::number_of(e_, event_keys[next_++].key); }
    std::string_view text() { return detail::text_of(e_, event_keys[next_++].key); }

private:
    const event& e_;
    std::size_t next_ = 0;
};

// One line per key in the shared key order; the last key closes the object.
// `fields` gives the values in that order (an event struct or a packed record,
// so both render through the same lines).
template <typename Fields>
void append_object(Fields& fields, std::string& out)
{
    out += "{\n";
    for (std::size_t i = 0; i < event_keys.size(); ++i) {
        const auto& info = event_keys[i];
        out += "\t\"";
        out += info.name;
        out += "\":";
        if (info.kind == key_kind::number)
            append_number(fields.number(), out);
        else
            event_convertor::wrap(fields.text(), out);
        out += i + 1 < event_keys.size() ? ",\n" : "}\n";
    }
}

void append_object(const event& e, std::string& out)
{
    struct_fields fields(e);
    append_object(fields, out);
}

// Room for one object beside its texts: the key lines and numbers of up to
// 20 digits, and each text as it is (escapes are rare).
constexpr std::size_t object_bytes = [] {
    std::size_t n = 2;
    for (const auto& info : event_keys)
        n += info.name.size() + 6 + (info.kind == key_kind::number ? 20 : 2);
    return n;
}();

// Length of the well-formed UTF-8 sequence at the start of `rest` (rest is not
// empty), or, as a negative number, the length of its longest ill-formed
// prefix: each such prefix becomes one U+FFFD, as Unicode recommends.
int utf8_sequence(std::string_view rest)
{
    const auto b0 = static_cast<unsigned char>(rest[0]);
    if (b0 < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80; // allowed range of the second byte
    unsigned char high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        if (b0 == 0xe0)
            low = 0xa0; // overlong
        else if (b0 == 0xed)
            high = 0x9f; // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        if (b0 == 0xf0)
            low = 0x90; // overlong
        else if (b0 == 0xf4)
            high = 0x8f; // above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= rest.size())
            return -i;
        const auto b = static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
        const bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xbf);
        if (!fits)
            return -i;
    }
    return length;
}

constexpr std::string_view replacement_character = "\xef\xbf\xbd";

constexpr std::string_view document_open = "{ \"events\" : [";
constexpr std::string_view document_close = "]}";

// Text form helpers.
std::string blank_to_underscore(std::string_view value)
{
    std::string s(value);
    for (char& c : s) {
        if (c == ' ') {
            c = '_';
        }
    }
    return s;
}

std::string_view or_dash(std::string_view value)
{
    return value.empty() ? std::string_view("-") : value;
}

std::string utc_time(std::uint64_t timestamp)
{
    // Shown as a signed 32-bit count of seconds, as the text form always was.
    const std::time_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(timestamp));
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
    return buf.data();
}

std::string flags_text(std::uint64_t flags)
{
    std::string s;
    for (const auto& flag : scan_flags) {
        if (!s.empty()) {
            s += ',';
        }
        s += flag.name;
        s += (flags & flag.bit) ? '+' : '-';
    }
    return s;
}

const char* message_text(std::uint64_t message)
{
    switch (message) {
    case 1:
        return "OPTIONS";
    case 2:
        return "REQMOD";
    case 3:
        return "RESPMOD";
    default:
        return "UNKNOWN";
    }
}

const char* level_text(std::uint64_t level)
{
    switch (level) {
    case 1:
        return "headers_only";
    case 2:
        return "partial_body";
    case 3:
        return "limited_body";
    case 4:
        return "full_body";
    default:
        return "unknown";
    }
}

const char* verdict_text(std::uint64_t verdict)
{
    switch (verdict) {
    case 0:
        return "pass_unmodified";
    case 1:
        return "pass_adapted";
    case 2:
        return "generate_artificial_response";
    case 3:
        return "need_more_data_for_analyzis";
    default:
        return "unknown";
    }
}

} // namespace

std::ostream& operator<<(std::ostream& os, method m)
{
    switch (m) {
    case method::get:
        return os << "GET";
    case method::post:
        return os << "POST";
    case method::head:
        return os << "HEAD";
    case method::del:
        return os << "DELETE";
    case method::options:
        return os << "OPTIONS";
    case method::put:
        return os << "PUT";
    case method::trace:
        return os << "TRACE";
    case method::connect:
        return os << "CONNECT";
    default:
        return os << "UNKNOWN";
    }
}

void event_convertor::wrap(std::string_view value, std::string& out)
{
    if (value.empty()) {
        out += "\"-\"";
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + value.size() + 10);
    out += '"';
    // Event files are read by strict JSON readers: bytes that are not UTF-8
    // (a raw User-Agent, say) are written as U+FFFD.
    std::size_t i = 0;
    while (i < value.size()) {
        // Runs of printable ASCII needing no escape are copied at once.
        std::size_t plain = i;
        while (plain < value.size()) {
            const auto p = static_cast<unsigned char>(value[plain]);
            if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\')
                break;
            ++plain;
        }
        if (plain != i) {
            out.append(value.substr(i, plain - i));
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const int n = utf8_sequence(value.substr(i));
            if (n > 0) {
                out.append(value.substr(i, static_cast<std::size_t>(n)));
                i += static_cast<std::size_t>(n);
            } else {
                out += replacement_character;
                i += static_cast<std::size_t>(-n);
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0f];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string event_convertor::wrap_string(std::string_view value)
{
    std::string out;
    wrap(value, out);
    return out;
}

void event_convertor::to_json(const event& e, std::string& out)
{
    out.clear();
    append_object(e, out);
}

void event_convertor::to_json(const batch& events, std::string& out)
{
    out.clear();
    // Room for the whole document at once.
    std::size_t size = document_open.size() + document_close.size();
    for (const auto& e : events) {
        size += object_bytes + 2 + e.user_ip.size() + e.user_eui.size() + e.user_name.size() +
                e.user_agent.size() + e.policy.size() + e.member.size() + e.content_type.size() +
                e.param1.size() + e.param2.size() + e.host.size() + e.referer.size() + e.url.size();
    }
    out.reserve(size);
    out += document_open;
    bool first = true;
    for (const auto& e : events) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_object(e, out);
    }
    out += document_close;
}

void event_convertor::to_json(const packed_events& events, std::string& out)
{
    out.clear();
    // Room for the whole document at once: the packed bytes hold the texts.
    out.reserve(document_open.size() + document_close.size() + events.size() * (object_bytes + 2) +
                events.bytes());
    out += document_open;
    bool first = true;
    events.for_each([&](packed_events::field_reader& fields) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_object(fields, out);
    });
    out += document_close;
}

void event_convertor::to_string(const event& e, std::string& out)
{
    std::ostringstream s;
    s << '[' << utc_time(e.timestamp) << "] " << e.iid << ' ' << e.timing << '/' << e.duration << "ms "
      << e.size << ' ' << e.size_approx << ' ' << flags_text(e.flags) << ' '
      << detail::category_names(e.categories) << ' ' << message_text(e.message) << ' ' << or_dash(e.user_ip)
      << ' ' << or_dash(e.user_eui) << ' ' << or_dash(blank_to_underscore(e.user_name)) << ' '
      << or_dash(blank_to_underscore(e.user_agent)) << ' ' << or_dash(blank_to_underscore(e.policy)) << ' '
      << or_dash(blank_to_underscore(e.member)) << ' ' << level_text(e.level) << ' '
      << verdict_text(e.verdict) << ' ' << detail::module_name(e.module) << ' ' << or_dash(e.param1) << ' '
      << or_dash(e.param2) << ' ' << e.mtime << ' '
      << (e.method <= 8 ? static_cast<method>(e.method) : method::unknown) << ' ' << or_dash(e.content_type)
      << ' ' << or_dash(e.host) << ' ' << or_dash(e.referer) << ' ' << or_dash(e.url);
    out = s.str();
}

void event_convertor::to_string(const batch& events, std::string& out)
{
    out.clear();
    std::string one;
    for (const auto& e : events) {
        to_string(e, one);
        out += one;
    }
}

} // namespace history
