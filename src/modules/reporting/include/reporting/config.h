#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "reporting/report_time.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace reporting {

// The mail account through which finished reports are sent.
struct EmailUser {
    bool AuthenticationRequired = false;
    std::string Username;
    std::string Password; // a secret: never logged
    std::string SmtpServer;
    std::int64_t Port = 0;

    static constexpr auto JsonFields()
    {
        using R = EmailUser;
        return std::make_tuple(common::Field("authentication_required", &R::AuthenticationRequired),
                               common::Field("username", &R::Username),
                               common::Field("password", &R::Password),
                               common::Field("smtp_server", &R::SmtpServer), common::Field("port", &R::Port));
    }
};

// When the scheduler runs a job: one cron field per text.
struct Schedule {
    std::string Dom;
    std::string Dow;
    std::string Hour;
    std::string Min;
    std::string Month;
    std::string Type; // "automatic" puts the job on the scheduler

    static constexpr auto JsonFields()
    {
        using R = Schedule;
        // "Hour" keeps its capital when written out; reading ignores case.
        return std::make_tuple(common::Field("dom", &R::Dom), common::Field("dow", &R::Dow),
                               common::Field("Hour", &R::Hour), common::Field("min", &R::Min),
                               common::Field("month", &R::Month), common::Field("type", &R::Type));
    }
};

// Decoded JSON values by key; operations test each value's kind and treat a
// value of the wrong kind as missing.
using Params = std::map<std::string, common::Json>;
// The switches of the reports built from Squid's access log.
using Limits = std::map<std::string, common::Json>;

bool IsUserActivitiesIncluded(const Limits& limits);
bool IsDeniedRequestsIncluded(const Limits& limits);
bool IsUnauthenticatedRequestsIncluded(const Limits& limits);
bool IsTopDomainsIncluded(const Limits& limits);
bool IsBandwidthIncluded(const Limits& limits);

// The first and last point of a report.
struct Interval {
    ReportTime Start;
    ReportTime End;
};

struct SchedulerJob {
    std::string Name;
    std::string Comments;
    std::string Template;
    reporting::Schedule Schedule;
    std::string Email;
    reporting::Params Params;
    reporting::Limits Limits;

    static constexpr auto JsonFields()
    {
        using R = SchedulerJob;
        return std::make_tuple(common::Field("name", &R::Name), common::Field("comments", &R::Comments),
                               common::Field("template", &R::Template),
                               common::Field("schedule", &R::Schedule), common::Field("email", &R::Email),
                               common::Field("params", &R::Params), common::Field("limits", &R::Limits));
    }

    // The recipients: `email` cut at every " ,;", empty pieces dropped.
    std::vector<std::string> Emails() const;
    bool ParamExists(const std::string& key) const;
    // The report interval as of `now`; failures are logged at critical level.
    common::Result<Interval> GetStartEndTime(std::chrono::system_clock::time_point now) const;
    common::Result<Interval> GetStartEndTime() const
    {
        return GetStartEndTime(std::chrono::system_clock::now());
    }
    // Lengths of the top lists and of the lists inside each item (50 unless set).
    std::int64_t GetLimit() const;
    std::int64_t GetDrilldownLimit() const;
    std::string GetSquidLogDirectory() const;
    // The template reads Squid's access log ("squid-..." templates).
    bool IsSquidBased() const;
};

// <Etc>/traffic/reports.json.
struct SchedulerConfig {
    EmailUser SmtpUser;
    std::vector<SchedulerJob> Jobs;
    // Scheme and host of the video site whose watch pages give the titles of
    // the video report; HTTPS only.
    std::string VideoSite = "https://www.youtube.com";

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("smtp_user", &SchedulerConfig::SmtpUser),
                               common::Field("jobs", &SchedulerConfig::Jobs),
                               common::Field("video_site", &SchedulerConfig::VideoSite));
    }
};

std::string ReportsConfigPath(const common::Folders& folders);

// Reads reports.json anew; logs the configuration without the SMTP password.
common::Result<SchedulerConfig> NewConfig(const common::Folders& folders);

// Warns on the "reporting" logger when the file that holds the SMTP password
// can be read by users other than its owner and group.
void WarnIfReadableByOthers(const std::string& path);

} // namespace reporting
