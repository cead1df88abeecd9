#pragma once

#include "history/event.h"

#include <cstdint>
#include <string_view>

namespace history {

// An activity record whose texts are views into what the transaction still
// holds (its headers, its scan record): the writer packs it without a copy
// of each text in between. The same fields as `event`, valid only for the
// call that takes it.
struct event_view {
    std::uint64_t timestamp = 0;
    std::uint64_t iid = 0;
    std::uint64_t message = 0;
    std::uint64_t size = 0;
    std::uint64_t size_approx = 0;
    std::uint64_t duration = 0;
    std::uint64_t flags = 0;
    std::uint64_t categories = 0;
    std::uint64_t trusted = 0;
    std::uint64_t timing = 0;
    std::uint64_t level = 0;
    std::uint64_t verdict = 0;
    std::uint64_t method = 0;
    std::uint64_t mtime = 0;
    std::uint64_t module = 0;
    std::string_view user_ip;
    std::string_view user_name;
    std::string_view user_eui;
    std::string_view user_agent;
    std::string_view policy;
    std::string_view member;
    std::string_view host;
    std::string_view url;
    std::string_view referer;
    std::string_view content_type;
    std::string_view param1;
    std::string_view param2;

    // The same record with texts of its own.
    event to_event() const;
};

} // namespace history
