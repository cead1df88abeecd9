#pragma once

// Runs one report template by name over a Store into a private folder, as
// the runner does, and reads back what it wrote.

#include "reporting/registry.h"
#include "store_fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace reporting_test {

inline std::string read(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::set<std::string> files_under(const std::string& folder)
{
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out.insert(std::filesystem::relative(entry.path(), folder).string());
    return out;
}

struct TemplateRun {
    Store store;
    hv_test::temp_dir out{"hv-report-out"};
    std::int64_t limit = 50; // record and drill-down limits
    // Set on the template before it is initialized.
    std::function<void(reporting::reporter&)> adjust;

    common::Error run(const std::string& name, const char* params_json = "{}",
                      const std::string& start = "2024-03-01", const std::string& end = "2024-03-03")
    {
        reporting::Params params;
        const auto document = common::Json::parse(params_json);
        for (const auto& [key, value] : document.items())
            params[key] = value;
        auto base = store.base(start, end, limit);
        std::filesystem::create_directories(out.file("data"));
        base.progress = std::make_shared<reporting::Progress>(out.file("data/progress"));
        auto report = reporting::allTemplates().at(name)();
        if (adjust)
            adjust(*report);
        if (auto error = report->initialize(base, params))
            return error;
        return report->run(out.str());
    }

    common::Json json(const std::string& relative) const
    {
        return common::Json::parse(read(out.file(relative)));
    }
};

} // namespace reporting_test
