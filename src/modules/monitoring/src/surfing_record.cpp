/*
 * Turns a raw monitoring event into a flat record and renders that record as a log line or as
 * JSON. Init fills the fields once: it derives local time, decodes flags and names, and splits the
 * URL and the referer through ParseUrl. ToLogString and ToJson only read what Init stored, so Init
 * has to run first. URL parts that could not be parsed hold the marker "INVALID" instead of
 * failing the record. FilterEvents picks records by module bits and hands out pointers into the
 * caller's vector.
 */
#include "monitoring/surfing_record.h"

#include "common/logging.h"
#include "tld.h"
#include "url.h"

#include <cstdio>
#include <ctime>

namespace monitoring {

namespace {

common::Logger& log()
{
    return common::GetLogger("monitoring");
}

constexpr const char* invalid = "INVALID";

void append_decimal(std::int64_t value, std::string& out)
{
    out += std::to_string(value);
}

// Appends outside text with its control bytes as "\xNN" and, where asked,
// blanks as "_".
void append_text(std::string_view text, std::string& out, bool blanks_to_underscores = false)
{
    // A newline becomes "\x0a" (high half 0, low half 10), so text from outside cannot start a new
    // log line.
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // below; unsigned keeps UTF-8 text unchanged.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else if (c == ' ' && blanks_to_underscores) {
            out += '_';
        } else {
            out += c;
        }
    }
}

// Writes a dash for empty text, so the column does not vanish from a line whose fields are split
// by blanks.
void append_or_dash(std::string_view text, std::string& out, bool blanks_to_underscores = false)
{
    if (text.empty())
        out += '-';
    else
        append_text(text, out, blanks_to_underscores);
}

// Changes ASCII letters only and does not depend on the locale; other bytes stay as they are.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Formats an offset east of UTC given in seconds: 19800 gives 5 hours and 1800 left over, so
// "+05:30" with the colon and "+0530" without.
std::string zone_offset(long seconds, bool with_colon)
{
    const char sign = seconds < 0 ? '-' : '+';
    // Dividing the magnitude keeps the minus sign out of the minutes: -12600 gives "-0330".
    const long magnitude = seconds < 0 ? -seconds : seconds;
    char buffer[48]; // room for any long, though offsets stay below a day
    std::snprintf(buffer, sizeof buffer, with_colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign,
                  magnitude / 3600, (magnitude % 3600) / 60);
    return buffer;
}

} // namespace

std::string GetEscapedPath(const Url& url)
{
    std::string target = url.RequestURI();
    // The first "?" does start the query, since one that belongs to the path is written as "%3F".
    const auto query = target.find('?');
    if (query != std::string::npos)
        target.resize(query);
    return target;
}

// Overwrites the record from the event. With anonymize set, address, name and EUI become "-" here,
// so neither output nor the database sees the real values.
void SurfingRecord::Init(const MonitoringEvent& event, const std::string& server, bool anonymize)
{
    Timestamp = event.Timestamp;
    const std::time_t seconds = static_cast<std::time_t>(event.Timestamp);
    std::tm local{};
    // localtime_r fails when the year does not fit; the record then falls back to the epoch in
    // UTC, 1970-01-01 00:00:00 with offset 0.
    if (!localtime_r(&seconds, &local)) {
        const std::time_t epoch = 0;
        gmtime_r(&epoch, &local);
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    Date = buffer;
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    Time = buffer;
    Hour = local.tm_hour;
    ZoneOffset = local.tm_gmtoff;
    ZoneName = local.tm_zone ? local.tm_zone : "";
    Server = server;

    Iid = event.Iid;
    Duration = event.Duration;
    Timing = event.Timing;
    Size = event.Size;
    Size_approx = event.Size_approx;
    Flags = event.ParseFlags();
    Categories = event.ParseCategories();
    Trusted = event.Trusted;
    Message = event.ParseMessage();

    if (anonymize) {
        User_ip = "-";
        User_name = "-";
        User_eui = "-";
    } else {
        User_ip = event.User_ip;
        User_name = event.User_name;
        User_eui = event.User_eui;
    }

    Member = event.Member;
    User_agent = event.User_agent;
    Policy = event.Policy;
    Content_type = event.ParseContentType();
    Module = event.ParseModule();
    Level = event.ParseLevel();
    Verdict = event.ParseVerdict();
    Offensive = event.ParseOffensive();
    Unproductive = event.ParseUnproductive();
    Param1 = event.Param1;
    Param2 = event.Param2;
    Mtime = event.Mtime;
    Host = event.Host;
    Url = event.Url;
    Method = event.ParseMethod();
    ModuleId = event.Module;
    Referer = event.Referer;

    // These markers stay in place when the parse below fails, so a bad URL can be told from an
    // empty part.
    Scheme = invalid;
    Path = invalid;
    Query = invalid;
    if (Method == "CONNECT") {
        Scheme = "connect";
        // A CONNECT request has no query, so the field is emptied rather than left as "INVALID".
        Query.clear();
        // Squid hands CONNECT targets over as "host:port".
        std::string text = event.Url;
        if (lower(text).rfind("http", 0) != 0)
            text = "http://" + text;
        auto parsed = ParseUrl(text);
        // The whole result is passed, error included, and the call comes before the error check so
        // that Tld is set either way.
        Tld = detail::TldOf(event, parsed);
        if (parsed.error)
            log().Warning("Cannot parse url '%s', reason '%s'", text, parsed.error);
        else
            Path = GetEscapedPath(parsed.value);
    } else {
        auto parsed = ParseUrl(event.Url);
        Tld = detail::TldOf(event, parsed);
        if (parsed.error) {
            log().Warning("Cannot parse url '%s', reason '%s'", event.Url, parsed.error);
        } else {
            Scheme = lower(parsed.value.Scheme);
            Path = GetEscapedPath(parsed.value);
            Query = parsed.value.RawQuery;
        }
    }

    // All three keep the marker both when the event has no referer and when the referer cannot be
    // parsed.
    Ref_scheme = invalid;
    Ref_host = invalid;
    Ref_path = invalid;
    if (!event.Referer.empty()) {
        auto parsed = ParseUrl(event.Referer);
        if (parsed.error) {
            log().Error("Cannot parse url '%s', reason '%s'", event.Referer, parsed.error);
        } else {
            Ref_scheme = parsed.value.Scheme;
            Ref_host = parsed.value.Host;
            Ref_path = GetEscapedPath(parsed.value);
        }
    }

    // The raw bit masks are kept beside the decoded Categories and Flags; the database and the
    // JSON output use the masks, the log line the names.
    CategoryFlags = event.Categories;
    ScanFlags = event.Flags;
}

// Builds one line ending in a newline, with fields in a fixed order split by blanks. Readers that
// split by position depend on that order.
std::string SurfingRecord::ToLogString(bool store_path, bool store_query) const
{
    std::string line;
    line.reserve(256 + Url.size() + Referer.size() + User_agent.size());
    line += '[';
    line += Date;
    line += ' ';
    line += Time;
    line += ' ';
    line += zone_offset(ZoneOffset, false);
    line += ' ';
    line += ZoneName;
    line += "] ";
    append_decimal(Iid, line);
    line += ' ';
    append_decimal(Timing, line);
    line += '/';
    append_decimal(Duration, line);
    line += "ms ";
    append_decimal(Size, line);
    line += ' ';
    append_decimal(Size_approx, line);
    line += ' ';
    line += FlagsToString(Flags);
    line += ' ';
    line += CategoriesToString(Categories);
    line += ' ';
    line += Message;
    line += ' ';
    append_or_dash(User_ip, line);
    line += ' ';
    // A request without a user name shows the client address in the name column, so the two
    // columns are then equal.
    if (User_name.empty())
        append_text(User_ip, line);
    else
        append_text(User_name, line, true);
    line += ' ';
    append_or_dash(Member, line, true);
    line += ' ';
    append_or_dash(User_eui, line, true);
    line += ' ';
    // User agents usually contain blanks, which would break the split by position; here they
    // become underscores.
    append_or_dash(User_agent, line, true);
    line += ' ';
    append_or_dash(Policy, line, true);
    line += ' ';
    line += Level;
    line += ' ';
    line += Verdict;
    line += ' ';
    line += Module;
    line += ' ';
    append_or_dash(Param1, line);
    line += ' ';
    append_or_dash(Param2, line);
    line += ' ';
    append_decimal(Mtime, line);
    line += ' ';
    line += Method;
    line += ' ';
    append_or_dash(Content_type, line);
    line += ' ';

    std::string url;
    if (!Scheme.empty())
        url += Scheme + "://";
    url += Host;
    if (store_path)
        url += Path;
    if (store_query && !Query.empty())
        url += "?" + Query;
    append_or_dash(url, line);
    line += ' ';

    // Only scheme, host and path are joined; the referer's query is left out whatever store_query
    // says.
    std::string referer;
    if (!Ref_scheme.empty())
        referer += Ref_scheme + "://";
    referer += Ref_host;
    if (store_path)
        referer += Ref_path;
    append_or_dash(referer, line);
    line += '\n';
    return line;
}

common::Json SurfingRecord::ToJson() const
{
    std::tm local{};
    const std::time_t seconds = static_cast<std::time_t>(Timestamp);
    // Same epoch fallback as in Init, so both give the same time for a timestamp that cannot be
    // converted.
    if (!localtime_r(&seconds, &local)) {
        const std::time_t epoch = 0;
        gmtime_r(&epoch, &local);
    }
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string timestamp = stamp;
    // The offset is the one Init stored. Zero is written as "Z", 7200 as "+02:00".
    timestamp += ZoneOffset == 0 ? "Z" : zone_offset(ZoneOffset, true);

    common::Json j = common::Json::object();
    j["server"] = Server;
    j["timestamp"] = timestamp;
    j["hour"] = Hour;
    j["iid"] = Iid;
    j["duration"] = Duration;
    j["timing"] = Timing;
    j["size"] = Size;
    j["size_approx"] = Size_approx;
    j["trusted"] = Trusted;
    j["message"] = Message;
    j["user_ip"] = User_ip;
    j["user_name"] = User_name;
    j["member"] = Member;
    j["user_eui"] = User_eui;
    j["user_agent"] = User_agent;
    j["policy"] = Policy;
    j["content_type"] = Content_type;
    j["module"] = Module;
    j["level"] = Level;
    j["verdict"] = Verdict;
    j["offensive"] = Offensive;
    j["unproductive"] = Unproductive;
    j["param1"] = Param1;
    j["param2"] = Param2;
    j["mtime"] = Mtime;
    j["host"] = Host;
    j["tld"] = Tld;
    j["method"] = Method;
    j["scheme"] = Scheme;
    j["path"] = Path;
    j["query"] = Query;
    j["ref_scheme"] = Ref_scheme;
    j["ref_host"] = Ref_host;
    j["ref_path"] = Ref_path;
    j["categoryflags"] = CategoryFlags;
    j["scanflags"] = ScanFlags;
    return j;
}

// Keeps records that share at least one bit with the mask: mask 6 keeps module 4 and drops module
// 1, and module 0 never matches. The pointers are valid only while the source vector lives and is
// not resized.
std::vector<const SurfingRecord*> FilterEvents(std::int64_t mask, const std::vector<SurfingRecord>& records)
{
    std::vector<const SurfingRecord*> kept;
    for (const auto& record : records)
        if ((record.ModuleId & mask) != 0)
            kept.push_back(&record);
    return kept;
}

// A flag missing from the map counts as unset and gets "-".
void FlagToString(std::string_view name, const std::map<std::string, bool>& flags, std::string& buffer,
                  std::string_view separator)
{
    buffer += name;
    const auto found = flags.find(std::string(name));
    buffer += found != flags.end() && found->second ? '+' : '-';
    buffer += separator;
}

// The names and their order are fixed, so the text always has seven entries: with only "adult" set
// it starts "adult+,categories-,custom-".
std::string FlagsToString(const std::map<std::string, bool>& flags)
{
    std::string buffer;
    FlagToString("adult", flags, buffer, ",");
    FlagToString("categories", flags, buffer, ",");
    FlagToString("custom", flags, buffer, ",");
    FlagToString("adblock", flags, buffer, ",");
    FlagToString("file", flags, buffer, ",");
    FlagToString("privacy", flags, buffer, ",");
    FlagToString("http", flags, buffer, "");
    return buffer;
}

std::string CategoriesToString(const std::vector<std::string>& categories)
{
    std::string text;
    for (const auto& name : categories) {
        if (!text.empty())
            text += ',';
        text += name;
    }
    return text;
}

} // namespace monitoring
