/*
 * Ties the keys of the shared key list to the event members that hold their values, so code can
 * walk that list instead of naming members. Reading works through templates for the event and its
 * view; writing works on the owning event. Numbers and texts go through separate functions, so a
 * caller looks at the key's kind first and then picks the matching one.
 */
#pragma once

#include "history/event.h"
#include "history/event_keys.h"
#include "history/event_view.h"

#include <cstdint>
#include <string_view>

namespace history::detail {

// The event's field for a key of the monitor file; 0 or empty for a key of
// the other kind. E is event or event_view.
template <typename E>
std::uint64_t number_of(const E& e, event_key key)
{
    switch (key) {
    case event_key::timestamp:
        return e.timestamp;
    case event_key::iid:
        return e.iid;
    case event_key::duration:
        return e.duration;
    case event_key::timing:
        return e.timing;
    case event_key::size:
        return e.size;
    case event_key::size_approx:
        return e.size_approx;
    case event_key::flags:
        return e.flags;
    case event_key::categories:
        return e.categories;
    case event_key::trusted:
        return e.trusted;
    case event_key::message:
        return e.message;
    case event_key::level:
        return e.level;
    case event_key::verdict:
        return e.verdict;
    case event_key::module:
        return e.module;
    case event_key::mtime:
        return e.mtime;
    case event_key::method:
        return e.method;
    // Text keys land here, and so would a number key added without a case: it would read as 0 with
    // no error.
    default:
        return 0;
    }
}

// The result is a view of text held elsewhere, not a copy, so it must not outlive the event's
// text.
template <typename E>
std::string_view text_of(const E& e, event_key key)
{
    switch (key) {
    case event_key::user_ip:
        return e.user_ip;
    case event_key::user_eui:
        return e.user_eui;
    case event_key::user_name:
        return e.user_name;
    case event_key::user_agent:
        return e.user_agent;
    case event_key::policy:
        return e.policy;
    case event_key::member:
        return e.member;
    case event_key::content_type:
        return e.content_type;
    case event_key::param1:
        return e.param1;
    case event_key::param2:
        return e.param2;
    case event_key::host:
        return e.host;
    case event_key::referer:
        return e.referer;
    case event_key::url:
        return e.url;
    default:
        return {};
    }
}

// Sets the field for `key`; a key of the other kind is ignored.
void set_number(event& e, event_key key, std::uint64_t value);
void set_text(event& e, event_key key, std::string_view value);

} // namespace history::detail
