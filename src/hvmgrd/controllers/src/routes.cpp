#include "controllers/routes.h"

#include "reporting/report_folders.h"
#include "squid_client/squid_client.h"

namespace controllers {

namespace http = service::http;

void ErrorAnswer(service::Response& response, const std::string& text)
{
    service::PlainText(response, http::status::internal_server_error, text + "\n");
}

void IcapAnalyticsController::GetLastItems(service::Response& response, service::Request& request,
                                           const service::Next&) const
{
    const auto& query = request.raw_query;
    auto items =
        reader_->GetLastItems(service::QueryValue(query, "where"), service::QueryValue(query, "order_by"),
                              service::QueryValue(query, "limit"), service::QueryValue(query, "asc"));
    if (items.error) {
        ErrorAnswer(response, items.error.message());
        return;
    }
    common::Json list = common::Json::array();
    for (const auto& record : items.value)
        list.push_back(record.ToJson());
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = list.dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

void SquidCommandController::GetInfo(service::Response& response, service::Request& request,
                                     const service::Next&) const
{
    auto page = squid_client::ExecuteCommands("localhost", squidPort, {request.vars["command"]});
    if (page.error) {
        ErrorAnswer(response, page.error.message());
        return;
    }
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-cache");
    response.body() = std::move(page.value);
}

void ReportingController::GetReports(service::Response& response, service::Request&,
                                     const service::Next&) const
{
    auto reports = reporter_->GetSerializedReports();
    if (reports.error) {
        ErrorAnswer(response, reports.error.message());
        return;
    }
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-cache");
    response.body() = std::move(reports.value);
}

void ReportingController::StartReport(service::Response& response, service::Request& request,
                                      const service::Next&) const
{
    // The scheduler escapes "id=<name>" as a whole, so the query is decoded
    // once as a whole and then once more pair by pair.
    auto decoded = service::Unescape(request.raw_query, true);
    if (decoded.error) {
        ErrorAnswer(response, decoded.error.message());
        return;
    }
    auto query = service::ParseQuery(decoded.value);
    if (query.error) {
        ErrorAnswer(response, query.error.message());
        return;
    }
    const auto id = query.value.find("id");
    if (auto error = reporter_->StartReport(id == query.value.end() ? "" : id->second)) {
        ErrorAnswer(response, error.message());
        return;
    }
    response.result(http::status::ok);
    response.set(http::field::cache_control, "no-cache");
    response.body().clear();
}

common::Result<std::vector<service::RestRoute>>
NewRoutes(const common::Folders& folders, std::shared_ptr<monitoring::SqlRealtime> realtime,
          std::int64_t squid_port, std::shared_ptr<reporting::ReportController> reports)
{
    auto reader = reporting::NewSqlReader(std::move(realtime));
    if (reader.error)
        return {{}, reader.error};
    if (!reports)
        reports = std::make_shared<reporting::ReportFolderController>(folders);
    // The handlers share their controllers, which live as long as any
    // connection may still call them.
    auto icap = std::make_shared<const IcapAnalyticsController>(reader.value);
    auto squid = std::make_shared<const SquidCommandController>(squid_port);
    auto reporting = std::make_shared<const ReportingController>(reports);
    auto bind = [](auto controller, auto method) -> service::RestHandlerFunc {
        return [controller, method](service::Response& response, service::Request& request,
                                    const service::Next& next) {
            ((*controller).*method)(response, request, next);
        };
    };
    return std::vector<service::RestRoute>{
        {"GET", "/monitoring/analytics/icap/getlastitems",
         bind(icap, &IcapAnalyticsController::GetLastItems)},
        {"GET", "/monitoring/analytics/squid/{command}", bind(squid, &SquidCommandController::GetInfo)},
        {"GET", "/reporting/reports", bind(reporting, &ReportingController::GetReports)},
        {"GET", "/reporting/reports/new", bind(reporting, &ReportingController::StartReport)},
    };
}

} // namespace controllers
