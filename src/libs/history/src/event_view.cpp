/*
 * Turns a view of an event into an event that owns its texts, copying member by member, so the
 * result can outlive what the view points at. A member added to both types needs a line here too.
 */
#include "history/event_view.h"

namespace history {

event event_view::to_event() const
{
    event e;
    e.timestamp = timestamp;
    e.iid = iid;
    e.message = message;
    e.size = size;
    e.size_approx = size_approx;
    e.duration = duration;
    e.flags = flags;
    e.categories = categories;
    e.trusted = trusted;
    e.timing = timing;
    e.level = level;
    e.verdict = verdict;
    e.method = method;
    e.mtime = mtime;
    e.module = module;
    e.user_ip = user_ip;
    e.user_name = user_name;
    e.user_eui = user_eui;
    e.user_agent = user_agent;
    e.policy = policy;
    e.member = member;
    e.host = host;
    e.url = url;
    e.referer = referer;
    e.content_type = content_type;
    e.param1 = param1;
    e.param2 = param2;
    return e;
}

} // namespace history
