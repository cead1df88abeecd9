#pragma once

#include "common/error.h"

#include <string>
#include <utility>
#include <vector>

namespace lookupd {

struct HttpsAnswer {
    long status = 0;
    std::string body;
};

// One outgoing request of the lookup daemons. Secrets travel in `headers`
// only, never in the URL, so no error text or log line can carry them.
struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // 0: no limit of the client's own.
    long timeout_seconds = 0;
};

// Sends the request (TLS peers verified against the system's trusted roots;
// a proxy only where the environment names one) and returns any HTTP answer.
// The error is a transport failure, worded by libcurl.
common::Result<HttpsAnswer> Send(const HttpsRequest& request);

// `text` percent-encoded for a URL's query.
std::string QueryEscape(const std::string& text);

} // namespace lookupd
