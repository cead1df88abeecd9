#pragma once

// Runs ICAP transactions through icap::connection over a memory channel: no
// server, no threads, no socket. The peer's bytes come in turns; the next
// turn is pushed only when the connection has run out of work, as a peer
// waiting for an interim answer would.
#include "connection.h"
#include "interceptor_icap/icap_config.h"
#include "memory_channel.h"
#include "policy/processors.h"

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace history {
class iwriter;
}

namespace icap_test {

// The connection insists on a writer. With the module mask 0 no transaction
// is ever recorded, so the handle is never dereferenced.
inline std::shared_ptr<history::iwriter> unused_writer()
{
    static auto anchor = std::make_shared<int>(0);
    return std::shared_ptr<history::iwriter>(anchor, reinterpret_cast<history::iwriter*>(anchor.get()));
}

struct memory_run {
    std::string written;
    bool closed = false;    // the connection dropped the channel
    bool send_shut = false; // the connection ended its sending side
    bool reading = false;   // the connection waits for more bytes
};

inline icap::icap_config memory_config()
{
    icap::icap_config cfg;
    cfg.server_text = "Halvetra/7.1.0.3141/amd64";
    return cfg;
}

// Delivers `turns` in order; inside a turn, the delivery is also cut at every
// offset in `cuts` (offsets into the concatenation of all turns). `max_read`
// caps the bytes one read takes.
inline memory_run run_transaction(std::shared_ptr<br::processors> selector,
                                  const std::vector<std::string>& turns,
                                  const std::set<std::size_t>& cuts = {},
                                  std::size_t max_read = static_cast<std::size_t>(-1),
                                  const icap::icap_config& cfg = memory_config())
{
    auto stream = std::make_shared<icap::memory_channel>(max_read);
    memory_run result;
    {
        auto c = std::make_shared<icap::connection>(stream, cfg, unused_writer());
        c->start(std::move(selector));
        c.reset(); // from here on the pending completions keep it alive
        stream->run();
        std::size_t offset = 0;
        for (const auto& turn : turns) {
            std::size_t from = 0;
            for (auto cut = cuts.upper_bound(offset); cut != cuts.end() && *cut < offset + turn.size();
                 ++cut) {
                stream->push(turn.substr(from, *cut - offset - from));
                stream->run();
                from = *cut - offset;
            }
            stream->push(turn.substr(from));
            stream->run();
            offset += turn.size();
        }
        result.reading = stream->reading();
    }
    result.written = stream->written;
    result.closed = stream->closed;
    result.send_shut = stream->send_shut;
    // A pending read holds the connection; ending it frees the connection.
    stream->close();
    stream->run();
    return result;
}

} // namespace icap_test
