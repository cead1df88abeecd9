#pragma once

#include "interceptor_icap/icap_config.h"

// clang-format off
#include <utility> // before asio: Boost 1.74 needs std::exchange declared
#include <boost/asio.hpp>
// clang-format on
#include <memory>
#include <mutex>

namespace br {
class processors;
}
namespace history {
class iwriter;
}

namespace icap {

class connection;

class iserver {
public:
    virtual void run() = 0;  // serves until stop(); returns when every worker has ended
    virtual void stop() = 0; // every worker returns after its current handler
    virtual void set_processors(std::shared_ptr<br::processors> processors) = 0;
    virtual ~iserver() = default;
    // The bound port (useful with port "0").
    virtual unsigned short local_port() const = 0;
};

class server_factory {
public:
    // Listening when it returns; construction failures are thrown.
    static std::shared_ptr<iserver> get_icap_server(const icap_config& config,
                                                    std::shared_ptr<history::iwriter> history,
                                                    std::shared_ptr<br::processors> processors);
};

} // namespace icap
