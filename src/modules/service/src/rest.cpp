/*
 * Turns a raw request target into a routed call and provides the body and text helpers that
 * answers are built from. SplitTarget cuts off the query and decodes the path; Router::Serve then
 * normalizes that decoded path, redirects if it changed, and otherwise hands the request to the
 * first route that fits. Queries stay raw until ParseQuery or QueryValue decodes them. Bodies are
 * either text or a slice of an open file, which the writer reads piece by piece while the response
 * is being sent.
 */
#include "service/rest.h"

#include "textutil/hex.h"
#include "textutil/html.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace service {

namespace {

// The pieces are views into path, so its buffer must outlive them. Empty pieces are kept: "/a/"
// gives "", "a", "", which is how Router::match tells "/a/" from "/a".
std::vector<std::string_view> split_segments(std::string_view path)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        out.push_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return out;
        start = slash + 1;
    }
}

// Escapes what a path may not carry as it is, for a Location header.
std::string escape_path(std::string_view path)
{
    // '?' and '%' are absent from the list, so a decoded '?' goes out as %3F and cannot start a
    // query in the redirect target.
    return PercentEncode(path, "/!$&'()*+,;=:@");
}

void redirect(Response& response, const Request& request, const std::string& path)
{
    std::string location = escape_path(path);
    // The query was never decoded, so it is appended as it is; encoding it here would turn its %20
    // into %2520.
    if (!request.raw_query.empty())
        location += "?" + request.raw_query;
    response.result(http::status::moved_permanently);
    response.set(http::field::location, location);
    if (request.message.method() == http::verb::get || request.message.method() == http::verb::head) {
        response.set(http::field::content_type, "text/html; charset=utf-8");
        // The query comes as the client sent it: it may hold markup.
        response.body() = "<a href=\"" + textutil::html_escape(location) + "\">Moved Permanently</a>.\n\n";
    }
}

} // namespace

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. The loop variable must
// stay unsigned: byte 0xC3 gives indexes 12 and 3, hence "%C3", while a negative char would index
// before the table.
std::string PercentEncode(std::string_view text, std::string_view also_plain)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' ||
                           also_plain.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Decodes in a single pass: "%2541" becomes "%41" and not "A". A bad or truncated escape fails the
// whole text and returns an empty value with the error.
common::Result<std::string> Unescape(std::string_view text, bool plus_is_blank)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const int high = i + 1 < text.size() ? textutil::hex_digit_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? textutil::hex_digit_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                // substr stops at the end of the text, so a truncated escape such as "%2" is
                // quoted just as far as it goes.
                const auto bad = text.substr(i, 3);
                return {"", common::Error("invalid URL escape \"" + std::string(bad) + "\"")};
            }
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own increment passes the '%'.
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
// gives path "/a?b" and raw_query "x=1". On failure path is left as it was, but raw_query has
// already been written.
common::Error SplitTarget(std::string_view target, std::string& path, std::string& raw_query)
{
    const auto question = target.find('?');
    const auto raw_path = target.substr(0, question);
    raw_query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    if (raw_path.empty() || raw_path.front() != '/')
        return common::Error("request target is not a path");
    // A plus sign means a blank in queries, not in paths, so here it is kept.
    auto decoded = Unescape(raw_path, false);
    if (decoded.error)
        return decoded.error;
    path = std::move(decoded.value);
    return {};
}

// A malformed pair is dropped while the others are kept, so the result can carry both usable
// values and the first error met.
common::Result<Query> ParseQuery(std::string_view raw_query)
{
    Query out;
    common::Error first;
    std::size_t start = 0;
    while (start <= raw_query.size()) {
        const auto end = raw_query.find_first_of("&;", start);
        const auto pair =
            raw_query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Moves on before the continue statements below, so a skipped pair cannot be read again.
        // One past the end is what stops the loop, as start equal to the size still passes its
        // condition.
        start = end == std::string_view::npos ? raw_query.size() + 1 : end + 1;
        if (pair.empty())
            continue;
        // The first '=' splits the pair: "a=b=c" gives key "a" and value "b=c". A pair without '='
        // is a key with an empty value.
        const auto equal = pair.find('=');
        auto key = Unescape(pair.substr(0, equal), true);
        auto value = Unescape(equal == std::string_view::npos ? "" : pair.substr(equal + 1), true);
        if (key.error || value.error) {
            if (!first)
                first = key.error ? key.error : value.error;
            continue;
        }
        out.emplace(std::move(key.value), std::move(value.value));
    }
    return {std::move(out), first};
}

// Parse errors are ignored, so a broken pair does not hide a good one. A missing key and an empty
// value both come back as "".
std::string QueryValue(std::string_view raw_query, std::string_view key)
{
    const auto query = ParseQuery(raw_query).value;
    const auto found = query.find(std::string(key));
    return found == query.end() ? "" : found->second;
}

// Works on the text alone, without looking at the disk: "/a/./b/../c/" becomes "/a/c/". Cleaning a
// result again leaves it unchanged, so the redirect in Router::Serve cannot loop.
std::string CleanPath(std::string_view path)
{
    if (path.empty())
        return "/";
    std::vector<std::string_view> kept;
    for (const auto segment : split_segments(path)) {
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            // At the root there is nothing to go up from, so "/../a" becomes "/a".
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string out;
    for (const auto segment : kept) {
        out += '/';
        out += segment;
    }
    if (out.empty())
        return "/";
    // A path ending in "." or ".." names a folder, so it gets a slash too: "/a/b/.." becomes
    // "/a/". Without a slash in path, rfind plus one wraps to 0 and the whole path is taken.
    const auto last = path.substr(path.rfind('/') + 1);
    if (path.back() == '/' || last == "." || last == "..")
        out += '/';
    return out;
}

// The part owns its descriptor. Bodies hold parts by shared pointer, so it closes when the last
// holder goes.
FilePart::~FilePart()
{
    ::close(fd_);
}

// Beast calls this repeatedly; the flag in the pair says whether more follows. Text goes out as
// one buffer. A slice of 150000 bytes goes out as 65536, 65536 and 18928, the last with false.
// piece_ is reused, so a buffer is valid until the next call.
boost::optional<std::pair<ReplyBody::writer::const_buffers_type, bool>>
ReplyBody::writer::get(boost::beast::error_code& error)
{
    error = {};
    if (!body_.file)
        return {{const_buffers_type{body_.data(), body_.size()}, false}};
    // One piece in memory at a time, whatever the file's size.
    constexpr std::size_t piece_size = 64 * 1024;
    const auto& file = *body_.file;
    // Reached at once for an empty slice, which sends no buffer.
    if (sent_ >= file.Length())
        return boost::none;
    if (!piece_)
        piece_ = std::make_unique<char[]>(piece_size);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, file.Length() - sent_));
    // pread takes an explicit position, so the descriptor's own offset is neither used nor moved.
    const auto got = ::pread(file.Fd(), piece_.get(), want, static_cast<off_t>(file.Offset() + sent_));
    if (got <= 0) {
        // A file cut short under us: the answer cannot keep its length.
        error = got < 0 ? boost::beast::error_code(errno, boost::system::system_category())
                        : boost::beast::error_code(boost::asio::error::eof);
        return boost::none;
    }
    // Counts what was read, not what was asked for: after a short read the next call carries on
    // from there.
    sent_ += static_cast<std::uint64_t>(got);
    return {{const_buffers_type{piece_.get(), static_cast<std::size_t>(got)}, sent_ < file.Length()}};
}

// Reads a file slice fully into memory. If reading fails or the file ends early, the text is cut
// to what was read and no error is reported.
std::string BodyText(const Response& response)
{
    const auto& body = response.body();
    if (!body.file)
        return body;
    std::string text(body.file->Length(), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const auto got = ::pread(body.file->Fd(), text.data() + done, text.size() - done,
                                 static_cast<off_t>(body.file->Offset() + done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

void PlainText(Response& response, http::status status, std::string body)
{
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // Keeps browsers from guessing another type, such as HTML, for text that may repeat client
    // input.
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
}

Router::Router(std::vector<RestRoute> routes)
{
    // Patterns are split once here, so that serving just compares segments. The order of routes is
    // kept, because Serve takes the first that fits.
    for (auto& route : routes) {
        Compiled compiled{std::move(route), {}};
        for (const auto segment : split_segments(compiled.route.Url))
            compiled.segments.emplace_back(segment);
        routes_.push_back(std::move(compiled));
    }
}

// Pattern "/users/{id}" against "/users/7" sets id to "7". A failed match may leave entries in
// vars from earlier segments, so callers need a fresh map for each try.
bool Router::match(const Compiled& route, const std::vector<std::string_view>& segments,
                   std::map<std::string, std::string>* vars)
{
    if (route.segments.size() != segments.size())
        return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& pattern = route.segments[i];
        // The size test makes "{}" a literal segment, as it would give a variable without a name.
        if (pattern.size() > 2 && pattern.front() == '{' && pattern.back() == '}') {
            // An empty segment cannot fill a variable, so "/users/" does not match "/users/{id}".
            if (segments[i].empty())
                return false;
            if (vars)
                (*vars)[pattern.substr(1, pattern.size() - 2)] = std::string(segments[i]);
        } else if (pattern != segments[i]) {
            return false;
        }
    }
    return true;
}

void Router::Serve(Response& response, Request& request) const
{
    // Routes are compared with clean paths only, so anything else is redirected first.
    const auto clean = CleanPath(request.path);
    if (clean != request.path) {
        redirect(response, request, clean);
        return;
    }
    const auto method = request.message.method_string();
    const auto segments = split_segments(request.path);
    // The same path with its trailing slash added or taken away.
    std::string other = request.path;
    if (other.size() > 1 && other.back() == '/')
        other.pop_back();
    else
        other += '/';
    // These are views into other, which therefore must not change during the loop.
    const auto other_segments = split_segments(other);

    for (const auto& route : routes_) {
        // A path known under another method is not told apart from an unknown one: both end in
        // 404.
        if (route.route.Method != method)
            continue;
        std::map<std::string, std::string> vars;
        if (match(route, segments, &vars)) {
            request.vars = std::move(vars);
            route.route.Handler(response, request, [] {});
            return;
        }
        // Within one route the exact form is tried first, but an earlier route's slash variant
        // wins over a later route's exact match. The order of registration matters.
        if (match(route, other_segments, nullptr)) {
            redirect(response, request, other);
            return;
        }
    }
    PlainText(response, http::status::not_found, "404 page not found\n");
}

std::shared_ptr<const Router> NewRouter(std::vector<RestRoute> routes)
{
    return std::make_shared<const Router>(std::move(routes));
}

} // namespace service
