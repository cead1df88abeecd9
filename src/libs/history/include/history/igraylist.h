#pragma once

#include <cstdint>
#include <string>

namespace history {

// One bypass question, filled by the policy processor from the request and
// the policy's bypass settings.
struct gray_entry {
    std::string domain;  // host of the request
    std::string referer; // host named by the Referer header, may be empty
    std::string token;   // bypass token sent with the request, may be empty
    bool strip_www = false;
    bool children = false;
    bool referers = false;
    bool token_required = false;
    std::int64_t duration = 0; // minutes a new grant lasts
};

// The sites each user has bypassed, and until when.
class igraylist {
public:
    virtual ~igraylist() = default;
    // True when the user named by `key` holds, or is now granted, a bypass for
    // the entry's site. Safe from any thread.
    virtual bool find(const std::string& key, const gray_entry& entry) = 0;
};

// The user key for `find`. The separator is a line feed, which cannot occur
// in the client address (a header value), so distinct pairs never share a key.
// A client with neither name nor address gets the empty key, which never
// bypasses: such clients cannot be told apart, so no grant may be shared.
std::string graylist_key(const std::string& user_name, const std::string& client_ip);

} // namespace history
