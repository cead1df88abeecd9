#pragma once

// Requests, answers and routes of the loopback REST server. Handling a request
// is a plain function from request to answer, so routes, the router and the
// middleware are tested without a socket.

#include "common/error.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service {

namespace http = boost::beast::http;

using Message = http::request<http::string_body>;

// Beast's own string view as the standard one.
inline std::string_view View(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

// A range of a file sent as an answer's body; the descriptor is closed with the
// last answer that holds it.
class FilePart {
public:
    FilePart(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length)
    {
    }
    ~FilePart();
    FilePart(const FilePart&) = delete;
    FilePart& operator=(const FilePart&) = delete;

    int Fd() const { return fd_; }
    std::uint64_t Offset() const { return offset_; }
    std::uint64_t Length() const { return length_; }

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// An answer's body: text, or a part of a file that is read piece by piece
// while it is sent, so large downloads never sit in memory whole.
struct ReplyBody {
    struct value_type : std::string {
        using std::string::string;
        using std::string::operator=;
        value_type() = default;
        value_type(std::string text) : std::string(std::move(text)) {}

        // When set, it is the body and the text is ignored.
        std::shared_ptr<const FilePart> file;
    };

    static std::uint64_t size(const value_type& body)
    {
        return body.file ? body.file->Length() : body.size();
    }

    // Serializes the body: the text at once, a file in pieces.
    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body)
        {
        }
        void init(boost::beast::error_code& error) { error = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& error);

    private:
        const value_type& body_;
        std::uint64_t sent_ = 0;
        std::unique_ptr<char[]> piece_;
    };
};

using Response = http::response<ReplyBody>;

// The whole body as text, read from its file when it has one.
std::string BodyText(const Response& response);

// One request as the handlers see it.
struct Request {
    Message message;
    // The path, percent-decoded.
    std::string path;
    // The text after "?", as sent.
    std::string raw_query;
    // Path variables of the matched route, by name.
    std::map<std::string, std::string> vars;
};

// Splits an origin-form target into its decoded path and raw query; an
// escape that is not "%" and two hex digits is an error.
common::Error SplitTarget(std::string_view target, std::string& path, std::string& raw_query);

// Percent-decodes `text`; with `plus_is_blank`, "+" becomes a blank (query
// rules). Returns the error `invalid URL escape "%zz"` for a bad escape.
common::Result<std::string> Unescape(std::string_view text, bool plus_is_blank);

// Percent-encodes every byte but letters, digits, "-._~" and those in
// `also_plain`, with upper-case hex digits.
std::string PercentEncode(std::string_view text, std::string_view also_plain);

// Query pairs split at "&" or ";", each at its first "=", keys and values
// decoded with the query rules. The first malformed pair is the error, with
// the pairs before it kept.
using Query = std::multimap<std::string, std::string>;
common::Result<Query> ParseQuery(std::string_view raw_query);

// The first value of `key`, or an empty text. Malformed pairs are skipped.
std::string QueryValue(std::string_view raw_query, std::string_view key);

// Does nothing for routes, which need not call it.
using Next = std::function<void()>;
using RestHandlerFunc = std::function<void(Response&, Request&, const Next&)>;

struct RestRoute {
    std::string Method;
    // "/a/{name}/b": a braced segment matches one whole, non-empty segment.
    std::string Url;
    RestHandlerFunc Handler;
};

using RouteFabric = std::function<common::Result<std::vector<RestRoute>>()>;

// The path with "//", "." and ".." segments resolved, rooted at "/"; a
// trailing "/" stays.
std::string CleanPath(std::string_view path);

// Sets status, the plain-text content type and the body.
void PlainText(Response& response, http::status status, std::string body);

// Matches requests to routes; safe to share between connection threads.
class Router {
public:
    explicit Router(std::vector<RestRoute> routes);

    // Answers the request by its first matching route, a 301 to the clean
    // path or to the route's form of a trailing slash, or 404.
    void Serve(Response& response, Request& request) const;

private:
    struct Compiled {
        RestRoute route;
        std::vector<std::string> segments;
    };
    static bool match(const Compiled& route, const std::vector<std::string_view>& segments,
                      std::map<std::string, std::string>* vars);

    std::vector<Compiled> routes_;
};

std::shared_ptr<const Router> NewRouter(std::vector<RestRoute> routes);

} // namespace service
