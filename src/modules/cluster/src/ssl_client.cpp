/*
 * Sends one HTTPS request per call and returns the body of a 200 reply, or an error naming the
 * stage that failed. Connect only stores the TLS context; the network is first used by Post or
 * Get, which both go through request. There every call resolves, connects, shakes hands, writes
 * and reads on its own io_context, driven to completion step by step, so the caller blocks
 * throughout and no connection is reused.
 */
#include "cluster/ssl_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509v3.h>

namespace cluster {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Runs one asynchronous step to its end on a private context, so the
// stream's deadline bounds it.
template <typename Start>
beast::error_code step(net::io_context& io, Start start)
{
    // Stands in until the handler overwrites it, so a step whose handler did not run is not taken
    // for success.
    beast::error_code result = net::error::would_block;
    start([&result](beast::error_code error, auto&&...) { result = error; });
    // run() leaves the context stopped once it is out of work; without a restart the next step
    // would return immediately.
    io.restart();
    io.run();
    return result;
}

} // namespace

// Opens no socket, so an unreachable server shows up only at the first request.
common::Error SslClient::Connect(TlsContext context)
{
    context_ = std::move(context);
    Connected = true;
    return {};
}

common::Result<std::string> SslClient::Post(const std::string& path, const std::string& body)
{
    return request(true, path, body);
}

common::Result<std::string> SslClient::Get(const std::string& path)
{
    return request(false, path, {});
}

common::Result<std::string> SslClient::request(bool post, const std::string& path, const std::string& body)
{
    const std::string kind = post ? "post" : "get";
    const auto fail = [&](const std::string& what) {
        return common::Result<std::string>{{}, common::Error("Error in " + kind + " request: " + what)};
    };
    if (!context_)
        return fail("not connected");
    net::io_context io;
    beast::ssl_stream<beast::tcp_stream> stream(io, *context_);
    // Set once and not renewed, so connect, handshake, write and read share this one deadline
    // instead of each getting the full time.
    beast::get_lowest_layer(stream).expires_after(timeout_);

    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    auto error = step(io, [&](auto done) {
        resolver.async_resolve(config_.ServerFullAddress, std::to_string(config_.Port),
                               [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   done(e);
                               });
    });
    if (error)
        return fail(error.message());
    error = step(io, [&](auto done) { beast::get_lowest_layer(stream).async_connect(endpoints, done); });
    if (error)
        return fail(error.message());

    // The master must be known by the name or address dialled.
    SSL* native = stream.native_handle();
    X509_VERIFY_PARAM* param = ::SSL_get0_param(native);
    boost::system::error_code parse_error;
    net::ip::make_address(config_.ServerFullAddress, parse_error);
    if (!parse_error) {
        ::X509_VERIFY_PARAM_set1_ip_asc(param, config_.ServerFullAddress.c_str());
    } else {
        ::X509_VERIFY_PARAM_set1_host(param, config_.ServerFullAddress.c_str(), 0);
        ::SSL_set_tlsext_host_name(native, config_.ServerFullAddress.c_str());
    }
    error = step(io, [&](auto done) { stream.async_handshake(net::ssl::stream_base::client, done); });
    if (error)
        return fail(error.message());

    // The path is given without a leading slash: "management/config" becomes "/management/config".
    // The 11 stands for HTTP/1.1.
    http::request<http::string_body> message{post ? http::verb::post : http::verb::get, "/" + path, 11};
    message.set(http::field::host, config_.ServerFullAddress + ":" + std::to_string(config_.Port));
    message.set(http::field::connection, "close");
    if (post) {
        message.set(http::field::content_type, "text");
        message.body() = body;
    }
    message.prepare_payload();
    error = step(io, [&](auto done) { http::async_write(stream, message, done); });
    if (error)
        return fail(error.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MB; this raises it to 2 GiB, as a reply can
    // hold a whole archive in Base64.
    parser.body_limit(1ull << 31);
    error = step(io, [&](auto done) { http::async_read(stream, buffer, parser, done); });
    if (error)
        return {{}, common::Error("Error in body of " + kind + " request: " + error.message())};
    auto response = parser.release();
    beast::error_code ignored;
    // The reply is complete by now, so an error while closing cannot change the result and is
    // dropped.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Any status other than 200 is an error, including other 2xx codes; the body goes into the
    // message because the server puts its reason there.
    if (response.result() != http::status::ok) {
        const std::string status =
            std::to_string(response.result_int()) + " " + std::string(response.reason());
        return {{}, common::Error("Error of " + kind + " status: " + status + ", '" + response.body() + "'")};
    }
    return response.body();
}

} // namespace cluster
