/*
 * Fetches cache-manager pages one after another and joins their values into one JSON text. Each
 * page name gets its own connection: resolve, connect, look the name up, send the request, read
 * until the peer closes, check the status line, then hand the reply to Parse. The asynchronous
 * calls run to completion on an io_context local to the loop, so ExecuteCommands blocks its
 * caller. The first failure ends the whole call and drops the values gathered so far.
 */
#include "common/logging.h"
#include "squid_client/squid_client.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <utility>

namespace squid_client {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

common::Logger& log()
{
    return common::GetLogger("squidclient");
}

// A page is a few kilobytes; a peer that sends without end is cut off.
constexpr std::size_t max_reply_bytes = 16 << 20;

std::string format_real(double value)
{
    if (!std::isfinite(value))
        return "null";
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    // Zero is kept out of the exponent form, which would give "0e+00". Below 1e21 the fixed form
    // has at most 21 digits before the point, well inside the buffer.
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    if (exponent) {
        // "1e-07" reads "1e-7".
        const auto e = text.find('e');
        // to_chars writes at least two exponent digits. In "1e-07" the letter is at 1, the digit
        // at 3 is '0' and goes; in "1e+21" that digit is '2' and stays.
        if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0')
            text.erase(e + 2, 1);
    }
    return text;
}

// Walks objects and arrays itself so that reals at any depth reach format_real; the library's own
// dump would write 12.0 where "12" is wanted. Members come out in the order the object holds them.
void encode(const Json& value, std::string& out)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            encode(member, out);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& member : value) {
            if (!first)
                out += ',';
            first = false;
            encode(member, out);
        }
        out += ']';
        break;
    }
    case Json::value_t::number_float:
        out += format_real(value.get<double>());
        break;
    default:
        // Strings taken from a page may hold bytes that are not UTF-8; the replace handler writes
        // U+FFFD for them, where the default handler would throw.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
    }
}

bool status_is_ok(std::string_view reply, std::string& status_line)
{
    // Without a line end `end` is npos and the line is cut at 200 characters, which also bounds
    // the error text built from it.
    const auto end = reply.find_first_of("\r\n");
    status_line = std::string(reply.substr(0, std::min<std::size_t>(end, 200)));
    // "HTTP/1.1 200 OK"
    const auto blank = status_line.find(' ');
    // For "HTTP/1.1 200 OK" blank is 8: characters 9 to 11 are compared and 12 must be a space.
    // "2000" fails on that last test, while a line that ends right after "200" passes.
    return status_line.starts_with("HTTP/") && blank != std::string::npos &&
           status_line.compare(blank + 1, 3, "200") == 0 &&
           (status_line.size() == blank + 4 || status_line[blank + 4] == ' ');
}

std::string describe(const beast::error_code& error)
{
    if (error == beast::error::timeout)
        return "i/o timeout";
    return error.message();
}

// One exchange with the cache manager: the reply up to the end of the stream.
common::Result<std::string> ask(const std::string& address, const std::string& request, const Limits& limits,
                                net::io_context& io, beast::tcp_stream& stream)
{
    beast::error_code error;
    std::string reply;
    std::array<char, 8192> chunk{};
    // A std::function, since the handler names itself to start the next read. It refers to locals
    // of ask, which outlive it because io.run() returns only when no handler is left.
    std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code failed,
                                                                      std::size_t n) {
        reply.append(chunk.data(), n);
        if (failed) {
            // End of stream is how the peer marks the end of the reply, so it is not kept as an
            // error.
            if (failed != net::error::eof)
                error = failed;
            return;
        }
        if (reply.size() > max_reply_bytes) {
            error = net::error::message_size;
            return;
        }
        stream.async_read_some(net::buffer(chunk), on_read);
    };
    // Set once, so the write and the reads after it share a single deadline; a peer that trickles
    // bytes does not renew it.
    stream.expires_after(limits.read);
    net::async_write(stream, net::buffer(request), [&](beast::error_code failed, std::size_t) {
        if (failed) {
            error = failed;
            return;
        }
        stream.async_read_some(net::buffer(chunk), on_read);
    });
    io.run();
    io.restart();
    if (error)
        return {"", common::Error("read tcp " + address + ": " + describe(error))};
    return reply;
}

} // namespace

std::string Encode(const Json& value)
{
    std::string out;
    encode(value, out);
    return out;
}

common::Result<std::string> ExecuteCommands(const std::string& host, std::int64_t port,
                                            const std::vector<std::string>& names, Limits limits)
{
    std::map<std::string, Json> values;
    for (const auto& name : names) {
        const auto address = host + ":" + std::to_string(port);
        net::io_context io;
        beast::tcp_stream stream(io);
        beast::error_code error;
        tcp::resolver::results_type endpoints;
        if (port < 0 || port > 65535) {
            error = net::error::invalid_argument;
        } else {
            tcp::resolver resolver(io);
            endpoints = resolver.resolve(host, std::to_string(port), error);
        }
        if (!error) {
            stream.expires_after(limits.connect);
            stream.async_connect(endpoints,
                                 [&](beast::error_code failed, const tcp::endpoint&) { error = failed; });
            io.run();
            // run() leaves the context stopped; without restart() the run() inside ask would
            // return at once.
            io.restart();
        }
        if (error) {
            common::Error failed("dial tcp " + address + ": " + describe(error));
            log().Error("%s", failed);
            return {"", failed};
        }

        const auto& commands = SupportedCommands();
        const auto command = commands.find(name);
        // Looked up only after connecting, so an unreachable peer is reported even when the name
        // is unknown too.
        if (command == commands.end()) {
            log().Warning("Unknown command");
            return {"", common::Error("Unknown command.")};
        }

        const auto request =
            "get cache_object://" + host + "/" + command->second->GetSquidOption() + " HTTP/1.0\n\n";
        auto reply = ask(address, request, limits, io, stream);
        beast::error_code ignored;
        stream.socket().close(ignored);
        if (reply.error) {
            log().Error("%s", reply.error);
            return {"", reply.error};
        }
        // An error page (manager access denied, unknown page) must not read
        // as a page of zeros.
        std::string status_line;
        if (!status_is_ok(reply.value, status_line)) {
            common::Error failed("cache manager answered '" + status_line + "' for " + name);
            log().Error("%s", failed);
            return {"", failed};
        }
        values[name] = Parse(*command->second, reply.value);
    }
    // `values` is sorted by name and Json keeps insertion order, so "5min" comes before "info"
    // whatever order was asked for. A name given twice is asked twice and keeps the later value.
    Json result = Json::object();
    for (auto& [name, value] : values)
        result[name] = std::move(value);
    return Encode(result);
}

} // namespace squid_client
