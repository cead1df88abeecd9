#pragma once

#include "common/error.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/process.h"
#include "reporting/config.h"
#include "reporting/report_controller.h"
#include "reporting/report_time.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

namespace reporting {

// The content of <report folder>/data/meta.json.
struct ReportInfo {
    std::string Id;
    std::string Name;
    Date Start;
    Date End;
    std::string Template;
    std::string BuiltOn;      // RFC 3339 in UTC, whole seconds
    std::string BuiltOnLocal; // the same instant in the local zone
    SchedulerJob Job;

    static constexpr auto JsonFields()
    {
        using R = ReportInfo;
        return std::make_tuple(common::Field("id", &R::Id), common::Field("name", &R::Name),
                               common::Field("start", &R::Start), common::Field("end", &R::End),
                               common::Field("template", &R::Template), common::Field("builtOn", &R::BuiltOn),
                               common::Field("builtOnLocal", &R::BuiltOnLocal),
                               common::Field("job", &R::Job));
    }
};

// One entry of the report list: the report's information and its state.
struct ReportStatus {
    ReportInfo Info;
    std::int64_t Progress = 0;
    std::string Failed;

    common::Json ToJson() const;
};

// A job name may name a folder: 1 to 64 letters, digits, blanks, "_", "." and
// "-", and neither "." nor "..".
bool IsValidJobName(const std::string& name);

// Makes <reportDirectory>/<job name> and its data folder (never through a
// symbolic link) and writes data/meta.json. Returns the report folder.
common::Result<std::string> CreateReportFolder(const std::string& report_directory, const SchedulerJob* job,
                                               std::chrono::system_clock::time_point now);
common::Result<std::string> CreateReportFolder(const std::string& report_directory, const SchedulerJob* job);

// Writes <dataFolder>/meta.json for the job as of `now`.
common::Error PrepareReportFolder(const std::string& data_folder, const SchedulerJob* job,
                                  std::chrono::system_clock::time_point now);

// Runs the runner to its end and, when it fails and data/failed does not
// exist yet, writes the failure text followed by the runner's output there.
common::Error generateLocalReportAsync(const std::string& program, const std::vector<std::string>& argv,
                                       const std::string& data_folder);

// The percentage a report runner has done, written to data/progress.
class Progress {
public:
    explicit Progress(std::string file_name, double overall_size = 100)
        : overallSize(overall_size), fileName(std::move(file_name))
    {
    }

    // Adds `amount`; writes the file only when the percentage has grown by
    // more than five points, and never more than 99.
    void update(double amount);
    // Writes "100".
    void finish();

private:
    void write(std::int64_t percentage);

    double overallSize;
    double currentSize = 0;
    double lastPercentage = 0;
    std::string fileName;
};

// The two operations of the REST API on the report folders of <Var>/reports.
class ReportFolderController final : public ReportController {
public:
    ReportFolderController(std::string report_directory, common::Folders folders)
        : reportDirectory(std::move(report_directory)), folders(std::move(folders))
    {
    }
    explicit ReportFolderController(const common::Folders& folders)
        : ReportFolderController(folders.Var + "/reports", folders)
    {
    }

    // The JSON array of every report folder with its state.
    common::Result<std::string> GetSerializedReports() override;
    // Starts the job named `id` in the background; fails at once when it
    // cannot be started or runs already.
    common::Error StartReport(const std::string& id) override;

private:
    std::string reportDirectory;
    common::Folders folders;
};

// Runs of report jobs going on in this process. A job runs at most once at a
// time, whichever controller started it.
bool IsReportRunning(const std::string& name);
// Waits until no run goes on; false when `timeout` passed first.
bool WaitForReports(std::chrono::milliseconds timeout);

} // namespace reporting
