/*
 * Performs one blocking HTTP GET by starting asynchronous Asio operations one at a time and
 * driving each to its end with run(). call_find sets one deadline, then resolves, connects,
 * writes, reads the head and reads the body until the peer closes; these steps share the socket,
 * the I/O context and the deadline. Status and content type are judged after the whole body is in,
 * and the caller's string is written only on success.
 */
#include "ytapi.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <istream>
#include <stdexcept>

namespace yt {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The limit counts input bytes, so escaping can make the result longer: 0x01 becomes the four
// characters \x01, one hex digit for each half of the byte. Bytes from 0x80 up pass unchanged,
// which keeps UTF-8 readable.
std::string printable(const std::string& text, std::size_t limit)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto n = std::min(text.size(), limit);
    for (std::size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte such as 0xC3 would be negative without this cast, pass the
        // test for control characters and index digits out of range.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += std::string("\\x") + digits[c >> 4] + digits[c & 0x0F];
        else
            out += static_cast<char>(c);
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

namespace {

std::string lowered(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

ytapi::ytapi(std::uint64_t port, std::shared_ptr<ilogger> logger)
    : socket_(io_), port_(port), logger_(std::move(logger))
{
}

template <typename Start>
error_code ytapi::run(Start start)
{
    // would_block marks "not finished yet", so the handler that start installs must store its own
    // outcome in the reference it is given.
    error_code result = asio::error::would_block;
    start(result);
    // A context that ran out of work stays stopped; without the restart the next run_until would
    // return at once.
    io_.restart();
    io_.run_until(deadline_);
    if (result == asio::error::would_block) {
        // Out of time: abort the operation and let its handler run before
        // the variables it writes go away.
        error_code ignored;
        socket_.close(ignored);
        io_.restart();
        io_.run();
        // The aborted handler may have overwritten result by now, so the timeout is returned
        // explicitly.
        return asio::error::timed_out;
    }
    return result;
}

void ytapi::call_find(const std::string& id, std::string& body)
{
    // The deadline is absolute and shared by the steps: if connecting takes 2 of the 3 seconds, 1
    // is left for everything after it.
    deadline_ = std::chrono::steady_clock::now() + time_limit;

    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    auto ec = run([&](error_code& r) {
        resolver.async_resolve("127.0.0.1", std::to_string(port_),
                               [&](const error_code& e, tcp::resolver::results_type found) {
                                   r = e;
                                   endpoints = std::move(found);
                               });
    });
    if (ec) {
        resolver.cancel();
        throw boost::system::system_error(ec, "resolve");
    }

    ec = run([&](error_code& r) {
        asio::async_connect(socket_, endpoints, [&](const error_code& e, const tcp::endpoint&) { r = e; });
    });
    if (ec)
        throw boost::system::system_error(ec, "connect");

    // The id ends at its first zero byte, as a C string would.
    const std::string request =
        "GET /find/video?v=" + std::string(id.c_str()) + " HTTP/1.0\r\n" + "Connection: close\r\n\r\n";
    ec = run([&](error_code& r) {
        asio::async_write(socket_, asio::buffer(request), [&](const error_code& e, std::size_t) { r = e; });
    });
    if (ec)
        throw boost::system::system_error(ec, "write");

    // The size cap makes a read fail when the buffer fills up before the delimiter is found, which
    // bounds the memory an endless head can take.
    asio::streambuf buffer(head_limit);
    const auto read_until = [&](const char* delimiter) {
        const auto e = run([&](error_code& r) {
            asio::async_read_until(socket_, buffer, delimiter,
                                   [&](const error_code& x, std::size_t) { r = x; });
        });
        if (e)
            throw boost::system::system_error(e, "read_until");
    };

    http_response reply;
    // The read may fetch more than the first line; the surplus stays in buffer, where the later
    // searches and the body copy pick it up.
    read_until("\r\n");
    std::istream in(&buffer);
    in >> reply.http_version;
    in >> reply.status_code;
    // The message keeps its leading blank and trailing "\r". If the code was no number, the stream
    // has already failed, the code is 0 and the message stays empty.
    std::getline(in, reply.status_message);
    if (!in || reply.http_version.rfind("HTTP/", 0) != 0)
        throw std::runtime_error(
            "invalid response from remote endpoint; status: " + std::to_string(reply.status_code) +
            ", message:" + printable(reply.status_message));

    // A reply without header lines has its blank line right behind the
    // status line; searching for "\r\n\r\n" then would run into the body.
    read_until("\r\n");
    // The read just before guarantees a "\r\n" in the buffer, so at least the two bytes looked at
    // here exist.
    const auto rest = asio::buffers_begin(buffer.data());
    if (!(rest[0] == '\r' && rest[1] == '\n'))
        read_until("\r\n\r\n");
    for (std::string line; std::getline(in, line) && line != "\r";)
        reply.headers.push_back(line);

    // The header loop has consumed the blank line too, so what is left in the buffer is the start
    // of the body.
    reply.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    std::array<char, 16384> chunk;
    for (;;) {
        std::size_t got = 0;
        const auto e = run([&](error_code& r) {
            socket_.async_read_some(asio::buffer(chunk), [&](const error_code& x, std::size_t n) {
                r = x;
                got = n;
            });
        });
        reply.body.append(chunk.data(), got);
        // Checked before the end of the stream is, so a complete body of 1048577 bytes is refused
        // as well, while 1048576 pass.
        if (reply.body.size() > body_limit)
            throw std::runtime_error("reply body is bigger than limit " + std::to_string(body_limit));
        if (e == asio::error::eof)
            break;
        if (e)
            throw std::runtime_error(e.message());
    }

    if (reply.status_code != 200)
        throw std::runtime_error("hvytmgd replied with failure. Status code " +
                                 std::to_string(reply.status_code) + ". Error: " + printable(reply.body));

    for (const auto& line : reply.headers) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto name = lowered(line.substr(0, colon));
        const auto value = lowered(line.substr(colon + 1));
        // Both tests look for a substring, so "X-Content-Type" counts and parameters behind the
        // media type do no harm. A line that does not match leaves the later ones to be tried.
        if (name.find("content-type") != std::string::npos &&
            value.find("application/json") != std::string::npos) {
            body = std::move(reply.body);
            return;
        }
    }
    throw std::runtime_error(
        "HTTP response from the server does not seem to be JSON (Content-Type header is missing)");
}

} // namespace yt
