/*
 * Lists the YouTube videos each user opened, with titles taken from the video pages. run loads the
 * stored queries, getVideos reduces them to distinct videos, fetchPages downloads those pages in
 * parallel through libcurl, and parse takes the title out of each page. Answers and titles keep
 * the order of the urls, and that shared index links a title back to its videos. A page that fails
 * costs just its title, not the report. The site settings are shared state behind a mutex, and run
 * takes one copy of them for the whole fetch.
 */
#include "templates/video.h"

#include "providers/users.h"
#include "providers/video_provider.h"
#include "templates/families.h"
#include "templates/search_terms.h"
#include "templates/steps.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace reporting {

namespace {

// Guards current_settings, which is read and written just through the two functions below.
std::mutex settings_lock;
VideoSiteSettings current_settings;

constexpr const char* unavailable = "<Unavailable>";

// libcurl may deliver a page in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

// A named HTML character reference or a numeric one, as UTF-8.
std::string utf8(unsigned long code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // Code 0xE9 gives 0xC0 | 3 = 0xC3 here and 0x80 | 0x29 = 0xA9 on the next line.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x110000) {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // Codes past the Unicode range become U+FFFD. This also covers a number too large for
        // strtoul, which then returns the largest unsigned long.
        out = "\xEF\xBF\xBD";
    }
    return out;
}

// Decodes in a single pass and keeps whatever it does not recognise as plain text: "&amp;lt;"
// becomes "&lt;" and "&foo;" stays as it is.
std::string unescape_html(std::string_view text)
{
    static const std::map<std::string_view, const char*> named = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const auto semi = text.find(';', i);
        // Names up to 11 characters are tried. With the semicolon farther away, or absent, the "&"
        // is an ordinary character, and the text after it is read on as usual.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += '&';
            continue;
        }
        const auto name = text.substr(i + 1, semi - i - 1);
        if (!name.empty() && name[0] == '#') {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const auto digits = std::string(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            // "&#39;" is read in base 10 and "&#x27;" in base 16; both give code 39, an
            // apostrophe.
            const unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // The whole text must be a number: "&#39a;" stops at "a" and is kept as text, as is
            // "&#;".
            if (digits.empty() || end == nullptr || *end != '\0') {
                out += '&';
                continue;
            }
            out += utf8(code);
        } else if (auto found = named.find(name); found != named.end()) {
            out += found->second;
        } else {
            out += '&';
            continue;
        }
        // Skips the reference just decoded; the loop's own step then passes the semicolon.
        i = semi;
    }
    return out;
}

// The stored query text's video id, which names the page to fetch.
std::string video_id(const std::string& query)
{
    // "v=abc&t=10" and "v=abc" both give "abc". A query without a usable "v" stands for itself, so
    // such entries are merged just when their text is identical.
    const auto id = searchQueryParse(query, "v");
    return id.empty() ? query : id;
}

} // namespace

void setVideoSiteSettings(const VideoSiteSettings& settings)
{
    std::lock_guard guard(settings_lock);
    current_settings = settings;
}

VideoSiteSettings videoSiteSettings()
{
    // Returns a copy made under the lock, so a later change of settings does not affect a fetch
    // already under way.
    std::lock_guard guard(settings_lock);
    return current_settings;
}

// Keeps up to settings.parallel transfers running and starts the next url whenever one ends.
// Answers match urls by index, whatever order the transfers finish in. The calling thread does all
// the work and returns once the last transfer is done.
std::vector<PageAnswer> fetchPages(const std::vector<std::string>& urls, const VideoSiteSettings& settings)
{
    std::vector<PageAnswer> answers(urls.size());
    // Sized in full up front: libcurl holds pointers into bodies and errors during a transfer, and
    // a vector that grew would move them.
    std::vector<std::string> bodies(urls.size());
    std::vector<std::array<char, CURL_ERROR_SIZE>> errors(urls.size());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::map<CURL*, std::pair<std::size_t, std::unique_ptr<CURL, EasyDeleter>>> running;
    std::size_t next = 0;
    // At least one slot, since with none the loops below would not run and every answer would come
    // back without a page.
    const std::size_t parallel = std::max<std::size_t>(1, settings.parallel);

    auto start = [&](std::size_t index) {
        answers[index].url = urls[index];
        reportLog().Debug("Requested url '%s'", urls[index]);
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        CURL* h = easy.get();
        // Cleared so that a first byte other than zero later shows that libcurl wrote a message.
        errors[index][0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, urls[index].c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodies[index]);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors[index].data());
        // Keeps libcurl from using signals for timeouts, which matters in a program with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Each fetch has its own clock, started when it is sent, so a slow
        // peer costs its own slot and nothing more.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // HTTPS only, redirects included, with the peer's certificate and
        // name checked against the system's CAs.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_multi_add_handle(multi.get(), h);
        // The map owns the handle until its transfer ends; the index leads from libcurl's message
        // back to the url.
        running.emplace(h, std::make_pair(index, std::move(easy)));
    };

    while (next < urls.size() && running.size() < parallel)
        start(next++);
    while (!running.empty()) {
        int still = 0;
        curl_multi_perform(multi.get(), &still);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto found = running.find(message->easy_handle);
            if (found == running.end())
                continue;
            const std::size_t index = found->second.first;
            // An HTTP error status also arrives as CURLE_OK, because CURLOPT_FAILONERROR is not
            // set. Such a page gets a body and is left to the title search in parse.
            if (message->data.result == CURLE_OK) {
                answers[index].body = std::move(bodies[index]);
            } else {
                answers[index].error = errors[index][0] != '\0' ? errors[index].data()
                                                                : curl_easy_strerror(message->data.result);
            }
            // The handle must leave the multi handle before erase destroys it. The message is no
            // longer valid after this call, so its result is read above.
            curl_multi_remove_handle(multi.get(), message->easy_handle);
            running.erase(found);
            if (next < urls.size())
                start(next++);
        }
        // Waits for network activity, but 200 ms at most, instead of spinning. It is skipped once
        // the last transfer is done.
        if (!running.empty())
            curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
    }
    return answers;
}

common::Result<std::string> parse(const PageAnswer& answer)
{
    if (!answer.body) {
        // A request that failed outright has no page; its reason is not logged.
        common::Error error("Response from youtube is null");
        reportLog().Critical("%s", error.message());
        return {{}, error};
    }
    const std::string& body = *answer.body;
    static constexpr std::string_view open = "<title>";
    static constexpr std::string_view close = " - YouTube</title>";
    // The leftmost "<title>" followed on its own line by the longest text
    // that ends with the site's suffix.
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
        const std::size_t from = at + open.size();
        std::size_t line_end = body.find('\n', from);
        if (line_end == std::string::npos)
            line_end = body.size();
        const std::string_view line(body.data() + from, line_end - from);
        const auto tail = line.rfind(close);
        // "<title>Cats - YouTube</title>" gives "Cats". With tail at 0 the title is empty, so the
        // search moves on to the next "<title>".
        if (tail != std::string_view::npos && tail > 0)
            return unescape_html(line.substr(0, tail));
    }
    const std::string message = "Title not found for url: " + answer.url;
    reportLog().Critical("%s", message);
    return {{}, common::Error(message)};
}

void getVideos(AllVideos& videos, const VideoSiteSettings& settings)
{
    // One fetch per distinct video, whoever opened it and how often.
    std::map<std::string, std::size_t> by_id;
    std::vector<std::string> urls;
    for (const auto& user : videos)
        for (const auto& video : user.Videos) {
            const auto id = video_id(video.Url);
            // The index stored is the place the url is about to take. For an id already present
            // emplace changes nothing, so the first query seen supplies the url.
            if (by_id.emplace(id, urls.size()).second)
                urls.push_back(settings.site + "/watch?" + video.Url);
        }
    const auto answers = fetchPages(urls, settings);
    std::vector<std::string> titles;
    titles.reserve(answers.size());
    for (const auto& answer : answers) {
        auto title = parse(answer);
        // A failed page still adds an entry; skipping it would shift the titles after it onto the
        // wrong videos.
        titles.push_back(title.error ? std::string(unavailable) : std::move(title.value));
    }
    // The id is worked out just as in the first loop, so at() finds each one.
    for (auto& user : videos)
        for (auto& video : user.Videos)
            video.Title = titles[by_id.at(video_id(video.Url))];
}

common::Error userYoutubeReport::initialize(const BaseReporter& base, const Params& params)
{
    reporter_ = base;
    return appendLimitingFilter(base, params, filter);
}

common::Error userYoutubeReport::run(const std::string& outputDir)
{
    // Without names the videos are still worth listing: the provider logged why.
    auto names = usersDataProvider(reporter_, reporter_.recordLimit, filter).getUsers();
    reporter_.updateProgress(5);
    auto found = youtubeDataProvider(reporter_, reporter_.recordLimit, filter).loadVideos();
    if (found.error)
        return found.error;
    AllVideos all;
    // With no videos no page is requested, and an empty list is dumped.
    if (!found.value.empty()) {
        reporter_.updateProgress(30);
        for (auto& [id, list] : found.value) {
            UserVideos user;
            if (auto name = names.value.find(id); name != names.value.end())
                user.Name = name->second;
            user.Videos = std::move(list);
            all.push_back(std::move(user));
        }
        // Titles have to be filled in before the sort below, which uses them as its first key.
        getVideos(all, videoSiteSettings());
        reporter_.updateProgress(90);
        // Byte order of titles and names; ties go by time, then the stored
        // query, so a report reads the same on every run.
        for (auto& user : all)
            std::sort(user.Videos.begin(), user.Videos.end(), [](const Video& a, const Video& b) {
                return std::tie(a.Title, a.Timestamp, a.Url) < std::tie(b.Title, b.Timestamp, b.Url);
            });
        // Users with equal names, such as those without one, keep the order in which they were
        // loaded.
        std::stable_sort(all.begin(), all.end(),
                         [](const UserVideos& a, const UserVideos& b) { return a.Name < b.Name; });
    }
    if (auto error = dump(outputDir, "users", all))
        return error;
    reporter_.finishProgress();
    return {};
}

TemplateTypes videoTemplateTypes()
{
    return {
        {"userYoutubeReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<userYoutubeReport>();
             // Set before initialize, which appends the job's limits to it.
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
