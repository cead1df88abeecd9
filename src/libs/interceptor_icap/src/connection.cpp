#include "connection.h"

#include "errors.h"
#include "generator.h"
#include "history_wrapper.h"
#include "kernel_daemon/zrlog.h"
#include "states.h"

#include <mutex>
#include <optional>

namespace icap {

namespace {

// Stateless: one for every connection that dumps nothing, owned by none.
null_dumper no_dump;

} // namespace

connection::connection(std::shared_ptr<channel> io, const icap_config& cfg,
                       std::shared_ptr<history::iwriter> writer)
    : connection(std::move(io), std::make_shared<const icap_config>(cfg),
                 std::make_shared<const history_wrapper>(std::move(writer), cfg.hidden_policies, cfg.modules))
{
}

connection::connection(std::shared_ptr<channel> io, std::shared_ptr<const icap_config> cfg,
                       std::shared_ptr<const history_wrapper> recorder)
    : stream(std::move(io)), settings(std::move(cfg)), config(*settings), message(config.server_text),
      history(std::move(recorder))
{
    if (config.dump_folder.empty())
        dumper = std::shared_ptr<idumper>(std::shared_ptr<idumper>(), &no_dump);
    else
        dumper = std::make_shared<icap::dumper>(config.dump_folder);
    state = std::make_shared<connection_state_initial>(*this);
}

connection::~connection() = default;

void connection::start(std::shared_ptr<br::processors> selector)
{
    processors = std::move(selector);
    // The connection was built ahead of its accept: the first transaction's
    // duration counts from now, not from when the listener prepared it.
    message.created = std::chrono::system_clock::now();
    message.created_steady = std::chrono::steady_clock::now();
    async_read_some_bytes_from_network();
}

void connection::set_state(std::shared_ptr<connection_state> next)
{
    state = std::move(next);
}

void connection::shutdown_send()
{
    stream->shutdown_send();
}

void connection::reset_for_next_transaction()
{
    input.clear();
    // The text moves into the fresh message instead of being copied.
    auto text = std::move(message.server_text);
    message = icap_message(std::move(text));
    output.clear();
    answer_started = false;
    dumper->reset();
}

void connection::async_read_some_bytes_from_network()
{
    stream->async_read_some(read_buffer.data(), read_buffer.size(), shared_from_this());
}

void connection::async_write_bytes_to_network()
{
    answer_started = true;
    write_output();
}

void connection::async_write_last_answer()
{
    stream->last_write_follows(request_read_whole());
    async_write_bytes_to_network();
}

bool connection::request_read_whole() const
{
    // A message without a body ends with its head: nothing of it can still
    // come, and nothing of a next one has. A body may still be on its way
    // (a block decided on the head alone), and after a failure nobody knows.
    const auto& h = message.header;
    return !failed && input.empty() && h.method != icap_method::none &&
           !h.has_entity(encapsulated_entity::req_body) && !h.has_entity(encapsulated_entity::res_body) &&
           !h.has_entity(encapsulated_entity::opt_body);
}

void connection::async_write_interim_to_network()
{
    write_output();
}

void connection::write_output()
{
    dumper->save_sent(output.data(), output.size());
    stream->async_write(output, shared_from_this());
}

void connection::answer_error(std::string answer)
{
    if (answer_started) {
        // A second ICAP answer inside the first one's body would be read as
        // body bytes: the only honest end is to drop the connection.
        stream->close();
        return;
    }
    try {
        failed = true;
        output = std::move(answer);
        state = std::make_shared<connection_state_error>(*this);
        async_write_last_answer();
    } catch (...) {
    }
}

struct connection::pending_selection {
    std::mutex mutex;
    std::optional<br::selection> made;
    std::function<void()> wake; // set once the connection is parked
};

bool connection::select_policy()
{
    if (!processors)
        return true;
    auto pending = std::make_shared<pending_selection>();
    auto at_once = processors->select_without_waiting(
        message.header.user_name, message.header.client_ip, [pending](br::selection chosen) {
            std::function<void()> wake;
            {
                std::lock_guard<std::mutex> guard(pending->mutex);
                pending->made = std::move(chosen);
                wake = std::move(pending->wake);
            }
            if (wake)
                wake();
        });
    if (at_once) {
        message.selection = std::move(*at_once);
        return true;
    }
    // Other transactions of this thread go on meanwhile; this one holds no
    // thread while its user's groups are looked up.
    auto wake = stream->park(shared_from_this());
    waiting = pending;
    {
        std::lock_guard<std::mutex> guard(pending->mutex);
        if (!pending->made) {
            pending->wake = std::move(wake);
            return false;
        }
    }
    wake(); // made while parking
    return false;
}

void connection::on_resumed()
{
    if (!waiting)
        return;
    {
        std::lock_guard<std::mutex> guard(waiting->mutex);
        message.selection = std::move(waiting->made);
    }
    waiting.reset();
    run_read_states(0); // nothing new arrived: the states go on with the input they have
}

void connection::handle_read(const boost::system::error_code& error, std::size_t count)
{
    if (error)
        return;
    run_read_states(count);
}

void connection::run_read_states(std::size_t count)
{
    try {
        if (count != 0) {
            dumper->save_recieved(read_buffer.data(), count);
            input.append(read_buffer.data(), count);
            if (input.size() > config.max_unparsed)
                throw server_error("connection::handle_read - limit for unparsed internal buffer exceeded");
        }
        for (;;) {
            auto current = state; // keeps a state that replaces itself alive until it returns
            if (current->handle_read())
                break;
        }
    } catch (const protocol_error& e) {
        ZRLOG_ERROR << "ICAP protocol error (" << e.what() << ")";
        answer_error(error_generator::generate_reply(e));
    } catch (const server_error& e) {
        ZRLOG_ERROR << "ICAP internal server error (" << e.what() << ")";
        answer_error(error_generator::generate_reply(e));
    } catch (const std::exception& e) {
        ZRLOG_ERROR << "ICAP internal server exception (" << e.what() << ")";
        answer_error(error_generator::generate_reply(e));
    } catch (...) {
        ZRLOG_ERROR << "ICAP unknown server exception";
        answer_error(error_generator::generate_reply());
    }
}

void connection::handle_write(const boost::system::error_code& error)
{
    if (error) {
        shutdown_send();
        return;
    }
    try {
        for (;;) {
            auto current = state;
            if (current->handle_write())
                break;
        }
    } catch (const protocol_error& e) {
        ZRLOG_ERROR << "handle_write: ICAP protocol error (" << e.what() << ")";
    } catch (const server_error& e) {
        ZRLOG_ERROR << "handle_write: ICAP internal server error (" << e.what() << ")";
    } catch (const std::exception& e) {
        ZRLOG_ERROR << "handle_write: ICAP internal server exception (" << e.what() << ")";
    } catch (...) {
        ZRLOG_ERROR << "handle_write: unknown exception";
    }
}

} // namespace icap
