/*
 * Binds a listener to a fixed table of paths and builds the answers handlers give. A request goes
 * from the listener through Serve to the handler found for its path, which fills the response in
 * place. Fail and AnswerJson each set status, type and body together.
 */
#include "lookupd/server.h"

#include <utility>

namespace lookupd {

void Fail(Response& response, http::status status, const std::string& message)
{
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = message + "\n";
}

common::Result<std::string> HtmlSafeJson(const common::Json& document)
{
    auto text = common::DumpJson(document, -1);
    if (text.error)
        return text;
    // The three characters are never structural in JSON, so every one of
    // them stands inside a text.
    std::string out;
    out.reserve(text.value.size());
    for (const char c : text.value) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

void AnswerJson(Response& response, const common::Json& document, bool line_feed)
{
    // The text is made before the response is touched, so a document that cannot be written yields
    // a plain 500 and not a half-filled 200.
    auto text = HtmlSafeJson(document);
    if (text.error)
        return Fail(response, http::status::internal_server_error, text.error.message());
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(text.value);
    if (line_feed)
        response.body() += '\n';
}

void Server::Serve(const Routes& routes, Request& request, Response& response)
{
    const auto target = service::View(request.message.target());
    // The query is cut off before the lookup: "/a?x=1" is looked up as "/a". Without a "?", find
    // gives npos and substr keeps the whole target.
    const auto found = routes.find(std::string(target.substr(0, target.find('?'))));
    if (found == routes.end())
        return Fail(response, http::status::not_found, "404 page not found");
    found->second(request, response);
}

common::Result<std::unique_ptr<Server>> Server::New(std::int64_t port, Routes routes)
{
    // The callback owns the routes and refers to no Server object, since requests may arrive
    // before the one below is built.
    auto listening = service::HttpListener::Listen(
        port,
        [routes = std::move(routes)](Request& request, Response& response, std::uint16_t) {
            Serve(routes, request, response);
        },
        nullptr);
    if (listening.error)
        return {nullptr, common::Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                       listening.error.message())};
    std::unique_ptr<Server> server(new Server);
    server->listener_ = std::move(listening.value);
    return {std::move(server), {}};
}

} // namespace lookupd
