/*
 * Once the error reply is written, closes the sending side and keeps reading in the shutdown
 * state, where input is discarded.
 */
#include "connection.h"

namespace auth {

bool connection_state_error::handle_read()
{
    throw std::runtime_error("connection_state_error::handle_read - unexpected call");
}

bool connection_state_error::handle_write()
{
    connection& owner = owner_;
    owner.shutdown_send();
    owner.set_state(std::make_shared<connection_state_shutdown>(owner));
    owner.async_read_some_bytes_from_network();
    return true;
}

} // namespace auth
