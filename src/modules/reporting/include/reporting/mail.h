#pragma once

#include "common/error.h"
#include "reporting/config.h"

#include <string>
#include <vector>

namespace reporting {

// A short notice that a report is ready.
struct ReportMail {
    std::vector<std::string> recipients;
    std::string subject;
    std::string body;
};

// The notice for a finished report of `job` in `folder`.
ReportMail reportReadyMail(const SchedulerJob& job, const std::string& folder, const std::string& start,
                           const std::string& end);

// Sends `mail` through the account's SMTP server, upgrading to TLS when the
// server offers STARTTLS and logging in when the account says so. The
// password is never logged. Returns the failure.
[[nodiscard]] common::Error sendMail(const EmailUser& account, const ReportMail& mail);

} // namespace reporting
