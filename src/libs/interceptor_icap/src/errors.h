#pragma once

#include <stdexcept>
#include <string>

namespace icap {

// The client sent something this server cannot accept: answered "400 Protocol Error".
class protocol_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An internal inconsistency or an unsupported case: answered "500 Internal Server Error".
class server_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace icap
