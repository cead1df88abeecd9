#pragma once

#include "common/error.h"
#include "common/json.h"
#include "updater/config.h"
#include "updater/service.h"

#include <memory>
#include <string>
#include <tuple>

namespace updater {

// The version record the server publishes for a distribution.
struct CurrentVersion {
    std::string Id;
    std::string Current;
    std::string NewAsHtml;
    std::string NewAsTxt;
    std::string NewAsMd;

    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("id", &CurrentVersion::Id),
                               common::Field("current", &CurrentVersion::Current),
                               common::Field("whats_new_html", &CurrentVersion::NewAsHtml),
                               common::Field("whats_new_txt", &CurrentVersion::NewAsTxt),
                               common::Field("whats_new_md", &CurrentVersion::NewAsMd));
    }
};

// Tells the administrator when the server publishes another product version.
class ProductUpdater {
public:
    ProductUpdater(const Config& config, std::shared_ptr<const Service> service);

    // The latest version, "0.0.0.0" with every error.
    common::Result<std::string> Update();
    [[nodiscard]] common::Error Run();

private:
    Config config_;
    std::shared_ptr<const Service> service_;
};

} // namespace updater
