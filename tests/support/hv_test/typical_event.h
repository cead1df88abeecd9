#pragma once

// An activity event as a browser's page request makes it, the `i`th of a
// run, for benchmarks of the event files and their intake.

#include "history/event.h"

#include <cstdint>
#include <string>

namespace hv_test {

inline history::event typical_event(std::uint64_t i, const std::string& host)
{
    history::event e;
    e.timestamp = 1'700'000'000 + i;
    e.iid = i;
    e.message = 2;
    e.duration = 12;
    e.flags = 63;
    e.categories = 0x400;
    e.timing = 3;
    e.level = 1;
    e.verdict = i % 3 == 0 ? 2 : 0;
    e.method = 1;
    e.mtime = 1;
    e.module = 0x400;
    e.user_ip = "192.168.10.42";
    e.user_name = "CORP\\jdoe";
    e.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/120.0.0.0 Safari/537.36";
    e.policy = "default";
    e.member = "192.168.10.0/24";
    e.host = host;
    e.url = "http://" + host + "/news/2023/11/article-" + std::to_string(i) + ".html?ref=home";
    e.referer = "http://" + host + "/";
    e.content_type = "text/html; charset=utf-8";
    e.param1 = "news";
    return e;
}

} // namespace hv_test
