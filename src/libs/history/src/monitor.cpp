#include "history/monitor.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <new>
#include <stdexcept>

namespace history {

namespace {

// A document buffer larger than this (a batch kept through an outage) is
// given back after its file.
constexpr std::size_t keep_buffer_bytes = std::size_t{1} << 20;

} // namespace

monitor::monitor(std::string folder, std::shared_ptr<ifile_system> fs)
    : folder_(std::move(folder)), fs_(std::move(fs))
{
    std::error_code ec;
    if (folder_.empty() || !fs_->exists(folder_, ec) || ec) {
        throw std::runtime_error(
            "history::monitor - the monitor folder either does not exist or is not accessible");
    }
}

std::error_code monitor::write(const batch& events)
{
    if (events.empty()) {
        return {};
    }
    return publish([&](std::string& text) { event_convertor::to_json(events, text); });
}

std::error_code monitor::write_packed(const packed_events& events)
{
    if (events.empty()) {
        return {};
    }
    return publish([&](std::string& text) { event_convertor::to_json(events, text); });
}

template <typename Render>
std::error_code monitor::publish(Render render)
{
    try {
        const std::string now_path = folder_ + "/" + work_file;
        // The writing thread keeps its document buffer from one file to the
        // next instead of taking fresh memory for every batch.
        thread_local std::string text;
        render(text);
        std::error_code ec = fs_->write_file(now_path, text);
        if (text.capacity() > keep_buffer_bytes) {
            std::string().swap(text);
        }
        if (!ec) {
            // A fresh generator per file, seeded from the system's random source.
            boost::uuids::random_generator generator;
            const std::string final_path = folder_ + "/" + boost::uuids::to_string(generator()) + extension;
            ec = fs_->rename(now_path, final_path);
        }
        if (ec) {
            // Never leave a partial file behind: the next turn writes it anew.
            fs_->remove(now_path);
        }
        return ec;
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (...) {
        return std::make_error_code(std::errc::io_error);
    }
}

} // namespace history
