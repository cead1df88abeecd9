/*
 * Composes the notice that a report is ready and sends it over SMTP with libcurl. reportReadyMail
 * fills in recipients, subject and body; sendMail adds the headers, builds the envelope and hands
 * the text to libcurl, which pulls it piece by piece through read_upload. The call blocks until
 * the server has answered or a timeout ends it.
 */
#include "reporting/mail.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <memory>

namespace reporting {

namespace {

// Header values never carry line ends of their own.
std::string one_line(std::string text)
{
    // A line end inside a value, such as the subject, would end the header early and turn the rest
    // into a new header or the body.
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string mail_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buffer[64];
    // The fixed +0000 is right only because the fields come from gmtime_r.
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return buffer;
}

// "<address>" for the envelope, whatever surrounds the address.
std::string envelope(const std::string& address)
{
    // "Ops <user@host>" gives "<user@host>", and a bare "user@host" is wrapped to the same form.
    const auto open = address.find('<');
    const auto close = address.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return address.substr(open, close - open + 1);
    return "<" + address + ">";
}

// Compares the text alone, without a name lookup, so another name for this machine counts as
// remote and then needs TLS for a login.
bool is_loopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// `sent` counts the bytes already handed over and never passes the size of `text`.
struct Upload {
    std::string text;
    std::size_t sent = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    // Copies what fits or what is left, whichever is less. With 3000 bytes of text and room for
    // 1024, the calls return 1024, 1024, 952 and then 0, which tells libcurl that the message is
    // complete.
    const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
    std::memcpy(buffer, upload->text.data() + upload->sent, n);
    upload->sent += n;
    return n;
}

// With this and the next deleter, each early return in sendMail frees the handle and the list.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

ReportMail reportReadyMail(const SchedulerJob& job, const std::string& folder, const std::string& start,
                           const std::string& end)
{
    ReportMail mail;
    mail.recipients = job.Emails();
    mail.subject = "Report '" + job.Name + "' is ready";
    mail.body = "The report '" + job.Name + "' (template " + job.Template + ", " + start + " to " + end +
                ") is ready in " + folder + ".\r\n";
    return mail;
}

common::Error sendMail(const EmailUser& account, const ReportMail& mail)
{
    // Nobody to write to counts as success, even when no server is configured.
    if (mail.recipients.empty())
        return {};
    if (account.SmtpServer.empty())
        return common::Error("no SMTP server is configured");
    // A static local runs the global setup once, on first use. Its result is kept, so a failed
    // setup is reported by later calls too.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return common::Error(curl_easy_strerror(global));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return common::Error("cannot make a mail transfer");

    // A login name without "@" is no mail address, so a fixed local sender stands in for it.
    const std::string from =
        account.Username.find('@') != std::string::npos ? account.Username : "report@localhost";
    Upload upload;
    upload.text = "Date: " + mail_date() + "\r\nFrom: " + one_line(from) + "\r\nTo: ";
    for (std::size_t i = 0; i < mail.recipients.size(); ++i)
        upload.text += (i ? ", " : "") + one_line(mail.recipients[i]);
    // The empty line made by the double line end separates the headers from the body.
    upload.text += "\r\nSubject: " + one_line(mail.subject) +
                   "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + mail.body;

    std::unique_ptr<curl_slist, ListDeleter> to;
    for (const auto& recipient : mail.recipients) {
        curl_slist* grown = curl_slist_append(to.get(), envelope(one_line(recipient)).c_str());
        // On failure the old list is untouched and still belongs to `to`, which frees it.
        if (grown == nullptr)
            return common::Error("out of memory");
        (void)to.release();
        // Appending to a list returns the same head, so ownership is released first; otherwise
        // reset would free the list it is about to hold.
        to.reset(grown);
    }
    const std::string url =
        "smtp://" + account.SmtpServer + ":" + std::to_string(account.Port > 0 ? account.Port : 25);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    // TLS when the server offers STARTTLS, plain otherwise; a login never
    // crosses the network in clear: beyond loopback it needs TLS.
    const bool needs_tls = account.AuthenticationRequired && !is_loopback(account.SmtpServer);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(needs_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    if (account.AuthenticationRequired) {
        curl_easy_setopt(c, CURLOPT_USERNAME, account.Username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, account.Password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope(from).c_str());
    // libcurl copies string options but not this list, the upload or the error buffer, so all
    // three must live until the transfer has ended.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, to.get());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    const CURLcode result = curl_easy_perform(c);
    // `detail` stays empty when libcurl has nothing to add to the general text.
    if (result != CURLE_OK)
        return common::Error(std::string(curl_easy_strerror(result)) +
                             (detail[0] ? std::string(": ") + detail : ""));
    return {};
}

} // namespace reporting
