/*
 * Turns the numeric and text fields of a monitoring event into the names, flags and domains that
 * reports use. The Parse methods read the event without changing it, and numbers outside the known
 * range get a fallback name instead of an error. Finding the domain takes the longest path: the
 * URL is parsed, the event's Host steps in when that fails, ports are stripped, IP addresses are
 * kept whole, and what remains is cut down to its registered domain.
 */
#include "monitoring/event.h"

#include "common/logging.h"
#include "history/event_keys.h"
#include "monitoring/config.h"
#include "public_suffix.h"
#include "tld.h"
#include "url.h"

#include <arpa/inet.h>
#include <iostream>

namespace monitoring {

bool MonitoringEvent::TimestampInRange() const
{
    // 9999-12-30 23:59:59 UTC: a day later in a zone east of UTC is still
    // a four-digit year.
    constexpr std::int64_t last = 253402214399;
    return Timestamp >= 0 && Timestamp <= last;
}

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

bool is_ip_address(const std::string& text)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Returns at least one part, even for empty text, and keeps empty parts: "a::b" gives "a", "" and
// "b". The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// When the suffix lookup yields nothing, the last two labels are taken, so "a.b.c" becomes "b.c";
// a single label is returned as it is.
std::string registered_domain(std::string_view name)
{
    if (auto domain = RegistrableDomain(name))
        return *domain;
    const auto labels = split(name, '.');
    if (labels.size() == 1)
        return std::string(name);
    return std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
}

} // namespace

// Bit 0 is left out: index 0 maps to bit 1, value 2. The index must stay below 63, as a shift by
// 64 is undefined.
std::uint64_t CategoryBit(std::size_t index)
{
    return std::uint64_t{1} << (index + 1);
}

// adult_themes_sexuality, alcohol_tobacco, cracks_hacking_illegal, dating,
// drugs, entertainment_humor_hobby, gambling, games, nudity_pornography,
// p2p_file_sharing, proxy_anonymizer.
const std::uint64_t unproductive_categories = [] {
    // The list holds bit numbers, not indexes into category_names; by CategoryBit() they are one
    // higher, so bit 1 belongs to index 0.
    std::uint64_t mask = 0;
    for (const int bit : {1, 3, 12, 13, 14, 17, 23, 24, 35, 36, 40})
        mask |= std::uint64_t{1} << bit;
    return mask;
}();

std::string_view MonitoringEvent::ParseMessage() const
{
    switch (Message) {
    case 1:
        return "OPTIONS";
    case 2:
        return "request";
    case 3:
        return "response";
    default:
        return "UNKNOWN";
    }
}

std::string_view MonitoringEvent::ParseLevel() const
{
    switch (Level) {
    case 1:
        return "headers";
    case 2:
        return "partial";
    case 3:
        return "limited";
    case 4:
        return "body";
    default:
        return "unknown";
    }
}

// Any number without a case, 0 included, reads as "pass".
std::string_view MonitoringEvent::ParseVerdict() const
{
    switch (Verdict) {
    case 1:
        return "adapt";
    case 2:
        return "block";
    case 3:
        return "rescan";
    default:
        return "pass";
    }
}

// Methods count from 1 while the table counts from 0: 1 is "GET", 8 is "CONNECT", and 0 or 9 fall
// through to "UNKNOWN".
std::string_view MonitoringEvent::ParseMethod() const
{
    static constexpr std::array<std::string_view, 8> names = {"GET",     "POST", "HEAD",  "DELETE",
                                                              "OPTIONS", "PUT",  "TRACE", "CONNECT"};
    if (Method >= 1 && Method <= 8)
        return names[static_cast<std::size_t>(Method - 1)];
    return "UNKNOWN";
}

std::string_view MonitoringEvent::ParseModule() const
{
    return ModuleName(Module);
}

// Cuts the parameters off: "text/html; charset=utf-8" gives "text/html". Without a semicolon,
// find() returns npos and the whole text stays. The result is a view into Content_type and is
// valid only while that string is unchanged.
std::string_view MonitoringEvent::ParseContentType() const
{
    const std::string_view type = Content_type;
    return type.substr(0, type.find(';'));
}

std::map<std::string, bool> MonitoringEvent::ParseFlags() const
{
    // The filter daemon has no switch of its own for custom lists, so
    // "custom" is never set; the other names read the writer's bits.
    std::map<std::string, bool> flags{{"custom", false}};
    for (const auto& flag : history::scan_flags)
        flags[std::string(flag.name)] = (static_cast<std::uint64_t>(Flags) & flag.bit) != 0;
    return flags;
}

// The names follow the order of category_names; bits without a name there are passed over.
std::vector<std::string> MonitoringEvent::ParseCategories() const
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < category_names.size(); ++i)
        if (Categories & CategoryBit(i))
            names.emplace_back(category_names[i]);
    return names;
}

// Counts blocked events, except those whose module id is 4 or 8.
bool MonitoringEvent::ParseOffensive() const
{
    return Verdict == 2 && Module != 4 && Module != 8;
}

bool MonitoringEvent::ParseUnproductive() const
{
    return (Categories & unproductive_categories) != 0;
}

std::string MonitoringEvent::GetTld(std::string_view url) const
{
    return detail::TldOf(*this, ParseUrl(url));
}

namespace detail {

// The host's registered domain; an IP address stands for itself.
std::string TldOf(const MonitoringEvent& event, const common::Result<Url>& parsed)
{
    std::string host;
    // A URL that does not parse is not fatal: the event's own Host takes its place and goes
    // through the same steps.
    if (parsed.error) {
        log().Info("Cannot parse url '%s', reason '%s', taking host '%s'.", event.Url, parsed.error,
                   event.Host);
        host = event.Host;
    } else {
        host = parsed.value.Host;
    }
    if (is_ip_address(host))
        return host;

    // Bare addresses have already returned, so one colon here means a port and more mean a
    // bracketed or port-carrying IPv6 address. An empty host yields one part and leaves through
    // this branch, so front() and back() below have a character to read.
    const auto parts = split(host, ':');
    if (parts.size() <= 2) {
        const std::string name(parts[0]);
        // "1.2.3.4:8080": once the port is gone, the address stands alone.
        if (parts.size() == 2 && is_ip_address(name))
            return name;
        return registered_domain(name);
    }
    // A bracketed IPv6 address without a port has no port to drop.
    if (host.front() == '[' && host.back() == ']')
        return host;
    // Joins all parts but the last, which is the port: "[2001:db8::1]:8080" becomes
    // "[2001:db8::1]", brackets included. The empty part between the double colons is kept, so the
    // address comes back unaltered.
    std::string address;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i != 0)
            address += ':';
        address += parts[i];
    }
    log().Info("IPv6 address with port as host, returning full ip '%s'.", address);
    return address;
}

} // namespace detail

// Field names and values alternate on lines of standard output; text values are written raw,
// without escaping.
void MonitoringEvent::Print() const
{
    auto& out = std::cout;
    out << "Timestamp\n"
        << Timestamp << "\nIid\n"
        << Iid << "\nMessage\n"
        << Message << "\nSize\n"
        << Size << "\nSize_approx\n"
        << Size_approx << "\nDuration\n"
        << Duration << "\nFlags\n"
        << Flags << "\nCategories\n"
        << Categories << "\nTrusted\n"
        << Trusted << "\nTiming\n"
        << Timing << "\nLevel\n"
        << Level << "\nVerdict\n"
        << Verdict << "\nMethod\n"
        << Method << "\nMtime\n"
        << Mtime << "\nModule\n"
        << Module << "\nUser_ip\n"
        << User_ip << "\nUser_name\n"
        << User_name << "\nUser_agent\n"
        << User_agent << "\nPolicy\n"
        << Policy << "\nHost\n"
        << Host << "\nUrl\n"
        << Url << "\nReferer\n"
        << Referer << "\nContent_type\n"
        << Content_type << "\nParam1\n"
        << Param1 << "\nParam2\n"
        << Param2 << "\nMember\n"
        << Member << "\nUser_eui\n"
        << User_eui << "\n";
}

} // namespace monitoring
