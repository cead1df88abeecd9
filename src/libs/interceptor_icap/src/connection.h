#pragma once

#include "channel.h"
#include "connection_state.h"
#include "dumper.h"
#include "interceptor_icap/icap_config.h"
#include "interceptor_icap/icap_message.h"
#include "interceptor_icap/sizes.h"

#include <array>
#include <memory>
#include <string>

namespace br {
class processors;
}
namespace history {
class iwriter;
}

namespace icap {

class history_wrapper;

// One connection from Squid, serving any number of ICAP transactions over
// its channel (TCP in the server, memory in tests). The channel runs one
// completion at a time, so states need no locks.
// States use the public members directly: they consume from the front of
// `input`, replace `output` whole before a write, and switch with set_state().
class connection final : public channel_user, public std::enable_shared_from_this<connection> {
public:
    static constexpr std::size_t read_buffer_size = sizes::read_buffer;

    connection(std::shared_ptr<channel> stream, const icap_config& config,
               std::shared_ptr<history::iwriter> writer);
    // The server's form: settings and the history recorder are shared by
    // all its connections instead of copied into each.
    connection(std::shared_ptr<channel> stream, std::shared_ptr<const icap_config> config,
               std::shared_ptr<const history_wrapper> history);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Starts one read of up to 8192 bytes; the completion appends to `input`
    // and calls the current state's handle_read.
    void async_read_some_bytes_from_network();
    // Writes the whole of `output`, which starts or continues the answer of
    // the transaction; the completion calls handle_write.
    void async_write_bytes_to_network();
    // The same for an answer after which the connection closes (the next
    // state shuts the sending side down once it is written).
    void async_write_last_answer();
    // The same for an interim "100 Continue", after which the answer is
    // still to come.
    void async_write_interim_to_network();

    // Replaces the current state. The caller's state object stays alive until
    // its handler returns, but it must not touch its members afterwards.
    void set_state(std::shared_ptr<connection_state> next);
    const std::shared_ptr<connection_state>& current_state() const { return state; }

    // Shut down the sending direction; failures are ignored.
    void shutdown_send();
    // Ready the connection for the next transaction on a kept-alive connection.
    void reset_for_next_transaction();
    // Start serving: the server calls it after the accept completed.
    void start(std::shared_ptr<br::processors> selector);
    // Selects the transaction's policy into message.selection. False when the
    // selection waits for a directory look-up: the connection is then parked,
    // and the current state's handle_read runs again once it is made, with
    // the input as it is. A state returns the negation as its own result.
    bool select_policy();

    std::shared_ptr<connection_state> state;
    std::shared_ptr<br::processors> processors;
    std::shared_ptr<channel> stream;
    std::shared_ptr<const icap_config> settings;
    const icap_config& config;                      // *settings
    std::array<char, read_buffer_size> read_buffer; // only the bytes a read reported are used
    std::string input;
    icap_message message;
    std::string output;
    std::shared_ptr<const icap::history_wrapper> history;
    std::shared_ptr<idumper> dumper;
    // Set once bytes of the transaction's answer went out: a failure after
    // that can no longer be answered, only the connection closed.
    bool answer_started = false;
    // Set when the transaction is answered with an error.
    bool failed = false;

    // The channel's completions.
    void on_read(const boost::system::error_code& error, std::size_t count) override
    {
        handle_read(error, count);
    }
    void on_written(const boost::system::error_code& error) override { handle_write(error); }
    void on_resumed() override;

private:
    struct pending_selection;                   // filled on a look-up's thread, read on this one
    std::shared_ptr<pending_selection> waiting; // while parked

    void handle_read(const boost::system::error_code& error, std::size_t count);
    // Appends the `count` bytes just read, then runs the states' handle_read.
    void run_read_states(std::size_t count);
    void handle_write(const boost::system::error_code& error);
    // The peer's request was read to its end and nothing followed it.
    bool request_read_whole() const;
    void answer_error(std::string answer);
    void write_output();
};

} // namespace icap
