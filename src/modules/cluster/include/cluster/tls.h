#pragma once

#include "cluster/certs.h"
#include "common/error.h"

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace cluster {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// The master's side: its leaf as the server certificate; every peer must
// present a client certificate signed by a CA of `trust_pem` and made for
// client authentication.
common::Result<TlsContext> ServerTlsContext(const Credential& leaf, const std::string& trust_pem);

// A node's side: its leaf as the client certificate; the master's certificate
// must chain to `trust_pem` and be made for server authentication (the
// address dialled is checked per connection).
common::Result<TlsContext> ClientTlsContext(const Credential& leaf, const std::string& trust_pem);

} // namespace cluster
