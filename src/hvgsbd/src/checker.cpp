#include "hvgsbd/checker.h"

#include "lookupd/log.h"

#include <unistd.h>

namespace hvgsbd {

using lookupd::Log;

namespace {

struct CheckURLRequest {
    std::string url;
    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("url", &CheckURLRequest::url));
    }
};

struct CheckURLPayload {
    CheckURLRequest request;
    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("request", &CheckURLPayload::request));
    }
};

} // namespace

safebrowsing::Config BrowserConfig(const common::BuildIdentity& build, const Config& config)
{
    safebrowsing::Config out;
    out.APIKey = config.APIKey;
    out.ClientID = "vorquell-halvetra-hvgsbd";
    out.ClientVersion = build.Version;
    if (config.CheckMalware) {
        Log("Malware protection list is enabled...");
        out.ThreatLists.push_back({1, 6, 1});
    }
    if (config.CheckSocial) {
        Log("Social engineering protection list is enabled...");
        out.ThreatLists.push_back({2, 6, 1});
    }
    if (config.CheckUnwantedSoft) {
        Log("Unwanted software protection list is enabled...");
        out.ThreatLists.push_back({3, 6, 1});
    }
    out.DBPath =
        common::ConstructFolders(build.Distribution).Var + "/spool/safe_browsing/google_safe_browsing.db4";
    out.ServerURL = config.APIEndpoint;
    out.Log = [](const std::string& line) { lookupd::LogTo(STDOUT_FILENO, line); };
    return out;
}

common::Result<std::shared_ptr<Checker>> Checker::New(const common::BuildIdentity& build, Config config,
                                                      const safebrowsing::Config* browser)
{
    Log("Constructing new Checker object...");
    std::shared_ptr<Checker> checker(new Checker(std::move(config)));
    if (checker->config_.APIKey.empty()) {
        Log("No APIKey provided, safe browser will consider all URLs as clean.");
        return checker;
    }
    Log("An API key is set, building the Safe Browsing client...");
    auto settings = browser ? *browser : BrowserConfig(build, checker->config_);
    Log("Creating Safe Browser...");
    auto made = safebrowsing::Browser::New(std::move(settings));
    if (made.error) {
        Log("Cannot create Safe Browser, error: %v", made.error);
        return {nullptr, made.error};
    }
    checker->browser_ = std::move(made.value);
    return checker;
}

common::Result<std::vector<std::vector<safebrowsing::URLThreat>>>
Checker::LookupURLs(const std::vector<std::string>& urls)
{
    // Set once at construction; the client is safe for concurrent use.
    if (!browser_)
        return std::vector<std::vector<safebrowsing::URLThreat>>(urls.size());
    return browser_->LookupURLs(urls);
}

std::pair<safebrowsing::Stats, common::Error> Checker::Status()
{
    std::shared_ptr<safebrowsing::Browser> browser;
    {
        std::lock_guard lock(lock_);
        browser = browser_;
    }
    if (!browser)
        return {};
    return browser->Status();
}

common::Error Checker::Reload(const Config&)
{
    Log("Safe Browser reloading is not supported. Please do full restart.");
    return {};
}

void Checker::Stop()
{
    if (browser_)
        browser_->Close();
}

lookupd::Routes Checker::MakeRoutes()
{
    return {{"/check/request", [this](lookupd::Request& q, lookupd::Response& a) { ServeCheck(q, a); }},
            {"/status", [this](lookupd::Request& q, lookupd::Response& a) { ServeStatus(q, a); }}};
}

void Checker::ServeCheck(lookupd::Request& request, lookupd::Response& response)
{
    if (request.message.method() != lookupd::http::verb::post)
        return lookupd::Fail(response, lookupd::http::status::bad_request, "invalid method");
    CheckURLPayload payload;
    auto document = common::ParseJson(request.message.body());
    if (document.error || common::DecodeJson(document.value, payload))
        return lookupd::Fail(response, lookupd::http::status::bad_request, "Body cannot be parsed as JSON");
    const auto& url = payload.request.url;
    auto found = LookupURLs({url});
    if (found.error)
        return lookupd::Fail(response, lookupd::http::status::internal_server_error, found.error.message());
    common::Json answer{{"safe", found.value[0].empty()}, {"url", url}, {"threats", nullptr}};
    if (!found.value[0].empty()) {
        answer["threats"] = common::Json::array();
        for (const auto& threat : found.value[0])
            answer["threats"].push_back({{"pattern", threat.Pattern},
                                         {"threat_type", threat.Threat.ThreatType},
                                         {"platform_type", threat.Threat.PlatformType},
                                         {"threat_entry_type", threat.Threat.ThreatEntryType}});
    }
    lookupd::AnswerJson(response, answer, true);
}

void Checker::ServeStatus(lookupd::Request&, lookupd::Response& response)
{
    const auto [stats, error] = Status();
    std::string text = error.message();
    if (config_.APIKey.empty())
        text = "no API key is set: every URL is answered as safe";
    common::Json answer{{"Stats",
                         {{"QueriesByDatabase", stats.QueriesByDatabase},
                          {"QueriesByCache", stats.QueriesByCache},
                          {"QueriesByAPI", stats.QueriesByAPI},
                          {"QueriesFail", stats.QueriesFail},
                          {"DatabaseUpdateLag", stats.DatabaseUpdateLag.count()}}},
                        {"Error", text}};
    lookupd::AnswerJson(response, answer, false);
}

} // namespace hvgsbd
