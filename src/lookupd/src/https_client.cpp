/*
 * Performs one blocking HTTP exchange per call through libcurl. Each call makes its own easy
 * handle and header list, both freed on every return path, so calls share nothing but the one-time
 * library setup. The body gathers in the answer while the transfer runs, and the status is read
 * once it has succeeded.
 */
#include "lookupd/https_client.h"

#include "service/rest.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace lookupd {

namespace {

// Concurrent first calls wait here until the one setup has finished.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands the body over in pieces, so each is appended. Returning any count other than the
// bytes received would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

std::string QueryEscape(const std::string& text)
{
    return service::PercentEncode(text, "");
}

common::Result<HttpsAnswer> Send(const HttpsRequest& request)
{
    global_init();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return {{}, common::Error("cannot make an HTTPS client")};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        const auto line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            return {{}, common::Error("cannot make an HTTPS request")};
        // The grown list contains the old nodes, so ownership is given up first; reset alone would
        // free them. When the append fails, `headers` still owns the old list and frees it.
        headers.release();
        headers.reset(grown);
    }
    HttpsAnswer answer;
    char failure[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        // libcurl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer returns. The explicit size lets it hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failure);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_seconds);
    const CURLcode code = curl_easy_perform(h);
    // Only transport failures land here: a 404 or 500 from the peer still counts as CURLE_OK and
    // is returned with its status.
    if (code != CURLE_OK) {
        const std::string why = failure[0] ? failure : curl_easy_strerror(code);
        // The URL carries no secret, so naming it helps and leaks nothing.
        return {{}, common::Error(request.method + " " + request.url + ": " + why)};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

} // namespace lookupd
