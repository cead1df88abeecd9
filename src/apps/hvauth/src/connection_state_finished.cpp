#include "connection.h"

namespace auth {

bool connection_state_finished::handle_read()
{
    throw std::runtime_error("connection_state_finished::handle_read - unexpected call");
}

bool connection_state_finished::handle_write()
{
    // One request is answered at a time: bytes sent behind it are dropped.
    connection& owner = owner_;
    owner.unparsed().clear();
    owner.output().clear();
    owner.clear_read_buffer();
    owner.set_state(std::make_shared<connection_state_initial>(owner));
    owner.async_read_some_bytes_from_network();
    return true;
}

} // namespace auth
