/*
 * Fetches one video from the API and turns each way it can fail into an error text. A transport
 * error is passed on as it is, another status than 200 goes through api_error, and a 200 answer is
 * searched for the wanted id.
 */
#include "hvytgd/youtube_api.h"

#include "lookupd/https_client.h"

namespace hvytgd {

namespace {

// Uses the API's own message when the body has one, plus the first reason: status 403, "quota" and
// "quotaExceeded" give "googleapi: Error 403: quota, quotaExceeded". Other bodies are quoted, cut
// to 200 bytes.
common::Error api_error(long status, const std::string& body)
{
    auto document = common::ParseJson(body);
    if (!document.error && document.value.is_object()) {
        // On a missing member, [] adds a null, which is no object, so the fallback below is used.
        const auto& error = document.value["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string()) {
            std::string text =
                "googleapi: Error " + std::to_string(status) + ": " + error["message"].get<std::string>();
            if (error.contains("errors") && error["errors"].is_array() && !error["errors"].empty() &&
                error["errors"][0].is_object() && error["errors"][0].contains("reason") &&
                error["errors"][0]["reason"].is_string())
                text += ", " + error["errors"][0]["reason"].get<std::string>();
            return common::Error(text);
        }
    }
    constexpr std::size_t shown = 200;
    return common::Error("googleapi: got HTTP response code " + std::to_string(status) +
                         " with body: " + body.substr(0, shown));
}

} // namespace

common::Result<common::Json> FetchVideo(const std::string& endpoint, const std::string& api_key,
                                        const std::string& id, std::chrono::seconds timeout)
{
    lookupd::HttpsRequest request;
    request.url = endpoint + "/videos?part=snippet&id=" + lookupd::QueryEscape(id) + "&alt=json";
    request.headers = {{"X-Goog-Api-Key", api_key}, {"Accept", "application/json"}};
    request.timeout_seconds = static_cast<long>(timeout.count());
    auto answer = lookupd::Send(request);
    if (answer.error)
        return {{}, answer.error};
    if (answer.value.status != 200)
        return {{}, api_error(answer.value.status, answer.value.body)};
    auto document = common::ParseJson(answer.value.body);
    if (document.error)
        return {{}, common::Error("googleapi: cannot decode the answer: " + document.error.message())};
    // An answer that is no object gives end(), so it ends as "Video is not found" just like an
    // empty list.
    const auto items = document.value.is_object() ? document.value.find("items") : document.value.end();
    if (items != document.value.end() && items->is_array())
        for (const auto& item : *items)
            if (item.is_object() && item.contains("id") && item["id"] == id)
                return item;
    return {{}, common::Error("Video is not found")};
}

} // namespace hvytgd
