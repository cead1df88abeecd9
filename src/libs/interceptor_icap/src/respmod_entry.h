#pragma once

#include "connection_state.h"

#include <memory>

namespace icap {

class connection;

// Called by the initial state once the head of a RESPMOD request is parsed
// (connection.message.header filled, the rest of the bytes still in
// connection.input). Returns the state that carries the transaction on; the
// initial state makes it current and returns false, so its handle_read runs
// at once.
std::shared_ptr<connection_state> make_respmod_state(connection& owner);

} // namespace icap
