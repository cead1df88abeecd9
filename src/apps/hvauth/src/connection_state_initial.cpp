/*
 * Gathers input until a blank line ends the request, has the conversation answer the text before
 * it, and sends the reply with the same ending.
 */
#include "connection.h"

namespace auth {

namespace {
constexpr std::string_view end_of_request = "\r\n\r\n";
} // namespace

bool connection_state_initial::handle_read()
{
    return handle_initial_request();
}

bool connection_state_initial::handle_write()
{
    throw std::runtime_error("connection_state_initial::handle_write - unexpected call");
}

bool connection_state_initial::handle_initial_request()
{
    std::string& unparsed = owner_.unparsed();
    const auto end = unparsed.find(end_of_request);
    if (end == std::string::npos) {
        // The partial request stays in `unparsed`, and the next read appends to it.
        owner_.async_read_some_bytes_from_network();
        return true;
    }
    const std::string line = unparsed.substr(0, end);
    unparsed.erase(0, end + end_of_request.size());
    std::string reply;
    try {
        reply = owner_.conversation().process(line);
    } catch (const std::exception& e) {
        // A failed request becomes an ordinary reply, so the connection goes on to finished and
        // can take another request instead of closing.
        reply = "BH " + critical_error_reply(e.what());
    }
    owner_.output() = reply + std::string(end_of_request);
    // The state changes before the write starts; this object may go with it.
    connection& owner = owner_;
    owner.set_state(std::make_shared<connection_state_finished>(owner));
    owner.async_write_bytes_to_network();
    return true;
}

} // namespace auth
