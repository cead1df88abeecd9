/*
 * Clearing before each new read keeps the buffer below its limit, so draining continues until a
 * read fails.
 */
#include "connection.h"

namespace auth {

bool connection_state_shutdown::handle_read()
{
    owner_.unparsed().clear();
    owner_.async_read_some_bytes_from_network();
    return true;
}

bool connection_state_shutdown::handle_write()
{
    throw std::runtime_error("connection_state_shutdown::handle_write - unexpected call");
}

} // namespace auth
