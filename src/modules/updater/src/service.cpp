/*
 * Talks to the update server over HTTPS with libcurl: a GET whose body goes into a local file, and
 * a multipart POST that sends one local file. The constructor builds the two header values that
 * both methods read later. Each call checks the URL, makes its own handle, takes the shared
 * options from one helper, performs the transfer and accepts only status 200. Failures come back
 * as a common::Error, and an empty one means success.
 */
#include "updater/service.h"

#include "updater/log.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace updater {

namespace {

void global_init()
{
    // libcurl wants its global setup done once before other use, and in some builds that setup is
    // not thread-safe. The once_flag lets any number of Service objects be constructed, also from
    // several threads, with a single initialisation.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easy_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct list_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct mime_deleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using header_list = std::unique_ptr<curl_slist, list_deleter>;

// Names no limit of its own for a whole transfer; these keep a dead server
// from holding a scheduled run forever.
constexpr long connect_timeout_seconds = 30;
// Used together with a speed limit of 1 byte per second: a transfer that stays below it for this
// many seconds is aborted. A slow download that keeps moving may take as long as it needs.
constexpr long stalled_seconds = 120;
constexpr long max_redirects = 10;

// Carries the descriptor into the write callback and the errno back out, since the callback itself
// can report to libcurl only through its byte count.
struct file_sink {
    int fd = -1;
    int error_number = 0;
};

// Returning a count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR, which
// Download then turns into a system error from error_number. For an empty block the loop does not
// run and 0 equals the total, so it is no failure.
size_t write_to_file(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<file_sink*>(user);
    const size_t total = size * count;
    size_t done = 0;
    // write may take only part of a block. With 16384 bytes offered and 10000 taken, the next
    // round starts at data + 10000 with 6384 left.
    while (done < total) {
        const ssize_t wrote = ::write(sink->fd, data + done, total - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            sink->error_number = errno;
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    return total;
}

// Without a write callback libcurl prints the response body to standard output. Claiming the full
// size swallows the body and lets the transfer go on.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Checks the text only and connects to nothing. With flags 0 a URL without a scheme is refused
// rather than guessed. One with plain http passes here and is stopped later by the protocol
// option.
common::Error check_url(const std::string& url)
{
    std::unique_ptr<CURLU, url_deleter> parsed(curl_url());
    if (!parsed)
        return common::Error("parse \"" + url + "\": out of memory");
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK)
        return common::Error("parse \"" + url + "\": " + curl_url_strerror(code));
    return {};
}

// The options every request shares. Only https is spoken, also after a
// redirect; libcurl sends a header-set Authorization only to the host the
// request was made to, so a redirect elsewhere never carries the credential.
void common_options(CURL* handle, const std::string& url, curl_slist* headers, char* error_text)
{
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stalled_seconds);
    // libcurl keeps these two pointers instead of copying what they point to, unlike the URL
    // string. The header list and the error buffer must therefore outlive curl_easy_perform, so
    // both callers hold them as locals.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    // transport_error takes a non-empty buffer as a message from libcurl, so it must start out
    // empty.
    error_text[0] = '\0';
}

// Prefers the detailed text libcurl left in the buffer and falls back to the general text for the
// code when the buffer is empty.
common::Error transport_error(const char* method, const std::string& url, CURLcode code,
                              const char* error_text)
{
    const std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return common::Error(std::string(method) + " \"" + url + "\": " + cause);
}

// curl_slist_append copies its string, so the temporaries may die at once. The returned owner
// frees the whole list.
header_list request_headers(const std::string& user_agent, const std::string& auth_token, bool upload)
{
    curl_slist* list = nullptr;
    list = curl_slist_append(list, ("User-Agent: " + user_agent).c_str());
    list = curl_slist_append(list, ("Authorization: " + auth_token).c_str());
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // otherwise add itself.
    if (upload)
        list = curl_slist_append(list, "Expect:"); // the body goes at once
    return header_list(list);
}

// "/tmp/a/b.json" gives "b.json", a path without a slash comes back whole, and one ending in a
// slash gives an empty name.
std::string base_name(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Both header values are fixed here, so the counters in the user agent are those at construction,
// not at each request.
Service::Service(const Config& config)
    : user_agent_("Vorquell Halvetra Web Filter/" + config.Info.Version + "/" + config.Info.Platform + " (" +
                  config.Info.System + "-" + config.Info.Distrib + ";" + config.Counters.ToString() + ")"),
      auth_token_("Token " + config.Credential)
{
    global_init();
}

// Truncates an existing file before anything is sent, so a failed call leaves it empty or partial.
// When the status is not 200, the file holds the body of that reply, which is why the error
// message points to it.
common::Error Service::Download(const std::string& url, const std::string& local_path) const
{
    Log("Downloading URL '%s' to local file '%s'", url, local_path);
    file_sink sink;
    sink.fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink.fd < 0)
        return common::SystemError("open", local_path, errno);
    // Declared before the handle and so destroyed after it: the descriptor stays open as long as
    // libcurl could still call write_to_file.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_file{sink.fd};

    if (auto error = check_url(url))
        return error;
    easy_handle handle(curl_easy_init());
    if (!handle)
        return common::Error("cannot make an HTTP request handle");
    const auto headers = request_headers(user_agent_, auth_token_, false);
    char error_text[CURL_ERROR_SIZE];
    common_options(handle.get(), url, headers.get(), error_text);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);

    Log("Sending HTTP request...");
    Log("Receiving HTTP response...");
    const CURLcode code = curl_easy_perform(handle.get());
    // The saved errno names the real cause, such as a full disk, where libcurl would only report a
    // write error.
    if (code == CURLE_WRITE_ERROR && sink.error_number != 0)
        return common::SystemError("write", local_path, sink.error_number);
    if (code != CURLE_OK)
        return transport_error("Get", url, code, error_text);

    Log("Analyzing HTTP response code...");
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts a 404 or 500 as a completed transfer, so the status needs its own check.
    // After redirects it is the status of the last response.
    if (status != 200)
        return common::Error("HTTP response code invalid (" + std::to_string(status) +
                             " instead of 200) , see more info in '" + local_path + "'");
    Log("File '%s' was downloaded successfully from URL '%s'", local_path, url);
    return {};
}

// Reads the whole file into memory before the request is made, so memory use grows with the file
// size. An empty file is not an error and is sent as an empty part.
common::Error Service::Upload(const std::string& local_path, const std::string& url) const
{
    Log("Uploading local file '%s' to URL '%s' using POST request...", local_path, url);
    std::ifstream file(local_path, std::ios::binary);
    if (!file)
        return common::SystemError("open", local_path, errno);
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        return common::SystemError("read", local_path, errno);
    const std::string bytes = content.str();

    if (auto error = check_url(url))
        return error;
    easy_handle handle(curl_easy_init());
    if (!handle)
        return common::Error("cannot make an HTTP request handle");
    std::unique_ptr<curl_mime, mime_deleter> form(curl_mime_init(handle.get()));
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, "file");
    // Only the last part of the path is sent as the file name; the local folder stays out of the
    // request.
    curl_mime_filename(part, base_name(local_path).c_str());
    curl_mime_type(part, "application/octet-stream");
    // The explicit size lets the content hold NUL bytes; the form takes its own copy of the data.
    curl_mime_data(part, bytes.data(), bytes.size());

    const auto headers = request_headers(user_agent_, auth_token_, true);
    char error_text[CURL_ERROR_SIZE];
    common_options(handle.get(), url, headers.get(), error_text);
    // Setting a form also turns the request into a multipart POST, so no separate method option is
    // needed.
    curl_easy_setopt(handle.get(), CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);

    Log("Sending HTTP request...");
    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK)
        return transport_error("Post", url, code, error_text);
    Log("Analyzing HTTP response code...");
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return common::Error("HTTP response code invalid (" + std::to_string(status) + " instead of 200)");
    Log("File '%s' was uploaded successfully to URL '%s'", local_path, url);
    return {};
}

} // namespace updater
