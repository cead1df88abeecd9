// Reading the cache manager's text pages line by line.

#include "common/logging.h"
#include "squid_client/squid_client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <variant>

namespace squid_client {

namespace {

// A number is read as whole (N), as real (R) or as real stored cut toward
// zero as a whole number.
struct Whole {
    // Wrapped in a struct so that the variant can tell this target from a plain std::int64_t*,
    // which takes "#" and not "@".
    std::int64_t* target;
};
using Slot = std::variant<std::int64_t*, double*, Whole>;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::size_t skip_blanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_blank(text[at]))
        ++at;
    return at;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Past the run of decimal digits at `at`.
std::size_t skip_digits(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_digit(text[at]))
        ++at;
    return at;
}

// Only `text` is lowered before comparing, so `word` must be given in lower case.
bool iequal_prefix(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    return true;
}

// Takes an optional sign and digits, and stops at the first other character: "12.5" gives 12 and
// leaves `at` on the point. On failure `value` is untouched, but `at` may already have moved past
// leading blanks.
bool read_whole(std::string_view text, std::size_t& at, std::int64_t& value)
{
    at = skip_blanks(text, at);
    std::size_t end = at;
    if (end < text.size() && (text[end] == '+' || text[end] == '-'))
        ++end;
    const std::size_t digits = end;
    end = skip_digits(text, end);
    if (end == digits)
        return false;
    // from_chars accepts '-' but not '+', so a plus sign is stepped over. A number too large for
    // 64 bits sets result.ec and counts as not read.
    const auto* first = text.data() + (text[at] == '+' ? at + 1 : at);
    const auto result = std::from_chars(first, text.data() + end, value);
    if (result.ec != std::errc())
        return false;
    at = end;
    return true;
}

// Accepts what strtod would take in decimal: "5", "5.", ".5", "1e-3", and "nan" or "inf" in any
// letter case. At least one digit is needed before or after the point, so "." alone fails.
bool read_real(std::string_view text, std::size_t& at, double& value)
{
    at = skip_blanks(text, at);
    std::size_t end = at;
    bool negative = false;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) {
        negative = text[end] == '-';
        ++end;
    }
    const auto rest = text.substr(end);
    if (iequal_prefix(rest, "nan")) {
        value = std::nan("");
        at = end + 3;
        return true;
    }
    if (iequal_prefix(rest, "inf")) {
        value = negative ? -INFINITY : INFINITY;
        // The longer spelling has to be consumed whole, or "inity" would be left over for the rest
        // of the form to trip on.
        at = end + (iequal_prefix(rest, "infinity") ? 8 : 3);
        return true;
    }
    const std::size_t whole_digits = end;
    end = skip_digits(text, end);
    std::size_t digits = end - whole_digits;
    if (end < text.size() && text[end] == '.') {
        const std::size_t fraction_digits = ++end;
        end = skip_digits(text, end);
        digits += end - fraction_digits;
    }
    if (digits == 0)
        return false;
    // The exponent counts only when digits follow it. In "2e+x" the number is 2 and `at` stays on
    // the 'e'.
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        const std::size_t exponent_digits = exponent;
        exponent = skip_digits(text, exponent);
        if (exponent > exponent_digits)
            end = exponent;
    }
    // strtod needs a terminated string, which a view into the line is not. A value beyond the
    // range of double, such as 1e999, becomes infinity and is later encoded as null.
    const std::string token(text.substr(at, end - at));
    value = std::strtod(token.c_str(), nullptr);
    at = end;
    return true;
}

std::int64_t cut_toward_zero(double value)
{
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
        return 0;
    return static_cast<std::int64_t>(value);
}

// Reads `line` after its beginning against `form`: "#" is a whole number,
// "@" a real one, a blank or tab matches any run of blanks and tabs (also
// none), anything else must be there. Numbers read before a difference stay.
void scan(std::string_view line, std::size_t at, std::string_view form, std::vector<Slot> slots)
{
    std::size_t slot = 0;
    // The loop is driven by the form, so text left on the line after the form has ended is
    // ignored.
    for (std::size_t f = 0; f < form.size(); ++f) {
        const char c = form[f];
        if (is_blank(c)) {
            at = skip_blanks(line, at);
        } else if (c == '#' || c == '@') {
            if (slot >= slots.size())
                return;
            const auto& target = slots[slot++];
            if (c == '#') {
                std::int64_t value = 0;
                if (!read_whole(line, at, value))
                    return;
                // A slot of another kind is passed over: the number is consumed from the line but
                // stored nowhere.
                if (auto* whole = std::get_if<std::int64_t*>(&target))
                    **whole = value;
            } else {
                double value = 0;
                if (!read_real(line, at, value))
                    return;
                if (auto* real = std::get_if<double*>(&target))
                    **real = value;
                else if (auto* whole = std::get_if<Whole>(&target))
                    *whole->target = cut_toward_zero(value);
            }
        } else {
            if (at >= line.size() || line[at] != c)
                return;
            ++at;
        }
    }
}

// The first run of characters other than blank and tab from `at` on, or an empty string when
// nothing but blanks is left.
std::string word_after(std::string_view line, std::size_t at)
{
    at = skip_blanks(line, at);
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    return std::string(line.substr(at, end - at));
}

// What to do with a line that starts with `beginning`. The callback gets the whole line and the
// offset just past the beginning. `beginning` is a view, so the text behind it must outlive the
// rule; the tables below use literals.
struct LineRule {
    std::string_view beginning;
    std::function<void(std::string_view line, std::size_t after)> read;
};

// Compares at column 0 and exactly, blanks included, and does not stop at the first match, so two
// rules with the same beginning would both run. A line that matches no rule is ignored.
void read_line(const std::vector<LineRule>& rules, std::string_view line)
{
    for (const auto& rule : rules)
        if (line.substr(0, rule.beginning.size()) == rule.beginning)
            rule.read(line, rule.beginning.size());
}

// Lines may come in any order. When a beginning occurs twice, the later line overwrites the
// numbers it manages to read.
void read_lines(const std::vector<LineRule>& rules, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        read_line(rules, line);
}

// Makes a LineRule callback that runs scan with a fixed form. The slots are copied but point into
// the caller's value, so the rules must not be used after that value is gone; `pattern` must be a
// literal or live as long.
auto form(std::string_view pattern, std::vector<Slot> slots)
{
    return [pattern, slots](std::string_view line, std::size_t after) { scan(line, after, pattern, slots); };
}

} // namespace

Info InfoCommand::Read(const std::vector<std::string>& lines)
{
    Info v;
    double dropped = 0; // the "free" percentages
    // Blanks in a beginning must match exactly, while blanks in a form match any run. For "\tTotal
    // accounted:          606.9 KB" the beginning takes seven of the blanks, "@" skips the others
    // and reads 606.9, and Whole stores 606. A field whose line is absent keeps its zero.
    const std::vector<LineRule> rules = {
        {"\tNumber of clients accessing cache:\t", form("#", {&v.NumberOfClients})},
        {"\tHits as % of all requests:\t5min:",
         form(" @%, 60min: @%", {&v.RequestHit5Min, &v.RequestHit60Min})},
        {"\tStorage Swap capacity:\t", form("@% used, @% free", {&v.StorageSwapCapacity, &dropped})},
        {"\tStorage Mem capacity:\t", form("@% used, @% free", {&v.StorageMemCapacity, &dropped})},
        {"\tCPU Usage:\t", form("@%", {&v.CPUUsage})},
        {"\tTotal accounted:       ", form("@ KB", {Whole{&v.MemoryAccounted}})},
        {"\tAvailable number of file descriptors:", form(" #", {&v.AvailableNumberOfFileDescriptors})},
        {"\tNumber of file desc currently in use:", form(" #", {&v.UsedFileDescriptors})},
        {"\tNumber of HTTP requests received:", form("\t#", {&v.HttpRequestsReceived})},
        {"\tAverage HTTP requests per minute since start:",
         form("\t@", {&v.AvgHttpRequestsPerMinuteSinceStart})},
        {"\tDNS Lookups:          ", form("@  @", {&v.DnsLookup5Min, &v.DnsLookup60Min})},
    };
    read_lines(rules, lines);
    return v;
}

Counters CountersCommand::Read(const std::vector<std::string>& lines)
{
    Counters v;
    // The "=" in each beginning keeps similar names apart. In "sample_time = 1797547435.91765
    // (Thu, ...)" the form ends after the number, so the date in brackets is not looked at.
    const std::vector<LineRule> rules = {
        {"sample_time =", form(" @", {&v.SampleTime})},
        {"client_http.requests =", form(" #", {&v.ClientRequests})},
        {"client_http.hits =", form(" #", {&v.ClientHits})},
        {"client_http.errors =", form(" #", {&v.ClientErrors})},
        {"client_http.kbytes_in =", form(" #", {&v.ClientKbytesIn})},
        {"client_http.kbytes_out =", form(" #", {&v.ClientKbytesOut})},
        {"client_http.hit_kbytes_out =", form(" #", {&v.ClientHitKbytesOut})},
        {"server.http.requests = ", form("#", {&v.ServerRequests})},
        {"server.http.errors = ", form("#", {&v.ServerErrors})},
        {"server.http.kbytes_in = ", form("#", {&v.ServerKbytesIn})},
        {"server.http.kbytes_out = ", form("#", {&v.ServerKbytesOut})},
        {"icp.queries_recv = ", form("#", {&v.IcpQueriesRecv})},
    };
    read_lines(rules, lines);
    return v;
}

FiveMinInfo FiveMinCommand::Read(const std::vector<std::string>& lines)
{
    FiveMinInfo v;
    // The rates are real numbers here, though "client_http.requests" is whole on the counters
    // page. A number is stored before its unit is compared, so "/sec", "seconds" and "%" document
    // the line and do not decide whether the value is kept.
    const std::vector<LineRule> rules = {
        {"page_faults =", form(" @/sec", {&v.PageFaults})},
        {"client_http.requests =", form(" @/sec", {&v.ClientRequests})},
        {"client_http.all_median_svc_time =", form(" @ seconds", {&v.AllMedianSvcTime})},
        {"dns.median_svc_time =", form(" @ seconds", {&v.DnsMedianSvcTime})},
        {"cpu_usage =", form(" @%", {&v.CpuUsage})},
    };
    read_lines(rules, lines);
    return v;
}

// Reads one block, up to an empty line or the end of `lines`. `position` moves past the block even
// when the result is false, so a caller can go on with the next one.
bool ActiveRequestCommand::ParseElement(const std::vector<std::string>& lines, std::size_t& position,
                                        Connection& element)
{
    // Clears what an earlier call left, since a block may lack some of the lines and the rules
    // write only the fields they find.
    element = Connection{};
    Connection& v = element;
    const std::vector<LineRule> rules = {
        {"\tremote: ",
         [&v](std::string_view line, std::size_t after) {
             auto word = word_after(line, after);
             v.Remote = word.substr(0, word.find(':'));
         }},
        {"uri ",
         [&v](std::string_view line, std::size_t after) {
             auto word = word_after(line, after);
             v.Uri = word.starts_with("cache_object://") ? "" : word;
         }},
        {"logType ", [&v](std::string_view line, std::size_t after) { v.LogType = word_after(line, after); }},
        {"username ",
         [&v](std::string_view line, std::size_t after) { v.Username = word_after(line, after); }},
        {"out.offset ", form("#, out.size #", {&v.OutputOffset, &v.OutputSize})},
        {"req_sz ", form("#", {&v.RequestSize})},
        {"start ", form("@ (@ seconds ago)", {Whole{&v.Start}, Whole{&v.SecondsAgo}})},
    };
    while (position < lines.size()) {
        // Stepping forward before the test for an empty line consumes the separator too; otherwise
        // the next call would stop on it again and Read would never end.
        const auto& line = lines[position++];
        if (line.empty())
            break;
        read_line(rules, line);
    }
    // The "uri " rule stores an empty string for a cache_object address, so this one test covers
    // both a missing line and the manager's own request.
    return !v.Uri.empty();
}

// Collects the accepted blocks in page order. Consecutive empty lines, or the empty last piece
// after a final newline, form blocks without a URI and add nothing.
std::vector<Connection> ActiveRequestCommand::Read(const std::vector<std::string>& lines)
{
    std::vector<Connection> out;
    std::size_t position = 0;
    while (position < lines.size()) {
        Connection element;
        if (ParseElement(lines, position, element))
            out.push_back(std::move(element));
    }
    return out;
}

// The insertion order below is the order of the keys in the encoded text. Reals are stored as they
// are, NaN included; turning them into null is left to Encode.
Json ToJson(const Info& v)
{
    Json out = Json::object();
    out["NumberOfClients"] = v.NumberOfClients;
    out["RequestHit5Min"] = v.RequestHit5Min;
    out["RequestHit60Min"] = v.RequestHit60Min;
    out["StorageSwapCapacity"] = v.StorageSwapCapacity;
    out["StorageMemCapacity"] = v.StorageMemCapacity;
    out["CPUUsage"] = v.CPUUsage;
    out["MemoryAccounted"] = v.MemoryAccounted;
    out["AvailableNumberOfFileDescriptors"] = v.AvailableNumberOfFileDescriptors;
    out["UsedFileDescriptors"] = v.UsedFileDescriptors;
    out["HttpRequestsReceived"] = v.HttpRequestsReceived;
    out["AvgHttpRequestsPerMinuteSinceStart"] = v.AvgHttpRequestsPerMinuteSinceStart;
    out["DnsLookup5Min"] = v.DnsLookup5Min;
    out["DnsLookup60Min"] = v.DnsLookup60Min;
    return out;
}

// SampleTime is the one real here and is written by format_real; the others are whole numbers.
Json ToJson(const Counters& v)
{
    Json out = Json::object();
    out["SampleTime"] = v.SampleTime;
    out["ClientRequests"] = v.ClientRequests;
    out["ClientHits"] = v.ClientHits;
    out["ClientErrors"] = v.ClientErrors;
    out["ClientKbytesIn"] = v.ClientKbytesIn;
    out["ClientKbytesOut"] = v.ClientKbytesOut;
    out["ClientHitKbytesOut"] = v.ClientHitKbytesOut;
    out["ServerRequests"] = v.ServerRequests;
    out["ServerErrors"] = v.ServerErrors;
    out["ServerKbytesIn"] = v.ServerKbytesIn;
    out["ServerKbytesOut"] = v.ServerKbytesOut;
    out["IcpQueriesRecv"] = v.IcpQueriesRecv;
    return out;
}

Json ToJson(const FiveMinInfo& v)
{
    Json out = Json::object();
    out["PageFaults"] = v.PageFaults;
    out["ClientRequests"] = v.ClientRequests;
    out["AllMedianSvcTime"] = v.AllMedianSvcTime;
    out["DnsMedianSvcTime"] = v.DnsMedianSvcTime;
    out["CpuUsage"] = v.CpuUsage;
    return out;
}

// Strings go in raw, as read from the page; quoting and escaping happen when the text is encoded.
Json ToJson(const Connection& v)
{
    Json out = Json::object();
    out["Remote"] = v.Remote;
    out["Uri"] = v.Uri;
    out["LogType"] = v.LogType;
    out["Username"] = v.Username;
    out["OutputOffset"] = v.OutputOffset;
    out["OutputSize"] = v.OutputSize;
    out["RequestSize"] = v.RequestSize;
    out["Start"] = v.Start;
    out["SecondsAgo"] = v.SecondsAgo;
    return out;
}

Json InfoCommand::ParseBody(const std::vector<std::string>& lines) const
{
    return ToJson(Read(lines));
}
Json CountersCommand::ParseBody(const std::vector<std::string>& lines) const
{
    return ToJson(Read(lines));
}
Json FiveMinCommand::ParseBody(const std::vector<std::string>& lines) const
{
    return ToJson(Read(lines));
}

// Starts from an explicit array, so a page without connections gives [] and not null.
Json ActiveRequestCommand::ParseBody(const std::vector<std::string>& lines) const
{
    Json out = Json::array();
    for (const auto& element : Read(lines))
        out.push_back(ToJson(element));
    return out;
}

// Built on the first call and kept until the program ends, so references and iterators into it
// stay valid. Initialisation of a function's static is thread-safe in C++, and callers get the map
// as const.
const std::map<std::string, std::unique_ptr<Command>>& SupportedCommands()
{
    static const auto commands = [] {
        std::map<std::string, std::unique_ptr<Command>> made;
        // The key is what callers ask for and what names the value in the result; GetSquidOption
        // is what goes into the request. The two are equal for these four and should be changed
        // together. emplace is used because an initializer list would have to copy the unique_ptr.
        made.emplace("active_requests", std::make_unique<ActiveRequestCommand>());
        made.emplace("counters", std::make_unique<CountersCommand>());
        made.emplace("info", std::make_unique<InfoCommand>());
        made.emplace("5min", std::make_unique<FiveMinCommand>());
        return made;
    }();
    return commands;
}

Json Parse(const Command& command, std::string_view reply)
{
    // The first empty line ends the headers. It must be written with carriage returns, whereas the
    // body below is split on '\n' alone.
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        common::GetLogger("squidclient").Warning("Unknown format string: %s", reply);
        return Json::array();
    }
    // The piece after the last newline is kept even when empty, so "a\n" gives "a" and "". An
    // empty body therefore still reaches ParseBody as one empty line: the info page becomes an
    // object of zeros, active_requests an empty list.
    std::vector<std::string> lines;
    auto body = reply.substr(end + 4);
    std::size_t start = 0;
    while (true) {
        const auto feed = body.find('\n', start);
        lines.emplace_back(
            body.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        if (feed == std::string_view::npos)
            break;
        start = feed + 1;
    }
    return command.ParseBody(lines);
}

} // namespace squid_client
