#include "request/browser_expects_image.h"

#include "checks/request_url.h"

#include <array>

namespace br {

namespace {

// Ad networks, an ad tag service, the video site and its image host: their
// script-like requests send "*/*" too, yet never want an image back.
constexpr std::array<const char*, 5> non_image_hosts = {
    "doubleclick.net", "googlesyndication.com", "googletagservices.com", "youtube.com", "ytimg.com",
};

bool ends_with_ignore_case(const std::string& text, const char* suffix)
{
    const std::string s(suffix);
    return text.size() >= s.size() && to_lower_ascii(text.substr(text.size() - s.size())) == s;
}

} // namespace

bool browser_expects_image(const std::string& uri, const std::string& host, const std::string& accept,
                           const std::string& user_agent, bool use_heuristics)
{
    if (accept.find("image/") != std::string::npos) {
        return true;
    }
    if (!use_heuristics || user_agent.find("Chrome/") == std::string::npos || accept != "*/*") {
        return false;
    }
    const std::string path = uri.substr(0, uri.find('?'));
    for (const char* script_like : {".js", ".css", ".swf"}) {
        if (ends_with_ignore_case(path, script_like)) {
            return false;
        }
    }
    // A Host header may carry a port; the suffix test is on the name alone.
    std::string name = host;
    if (const auto colon = name.rfind(':');
        colon != std::string::npos && name.find(']') == std::string::npos) {
        name.erase(colon);
    }
    for (const char* domain : non_image_hosts) {
        if (host_in_domain(name, domain)) {
            return false;
        }
    }
    return true;
}

} // namespace br
