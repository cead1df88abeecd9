#pragma once

#include "common/error.h"
#include "updater/config.h"
#include "updater/service.h"
#include "updater/subscriptions.h"
#include "updater/validators.h"

#include <memory>
#include <optional>
#include <string>

namespace updater {

// The six definition sets, in their run order.
enum class SetKind { AdBlock, Privacy, Category, Iwf, YouTube, CtiRu };

struct SetDescription {
    SetKind kind;
    const char* folder; // under <var>/spool, and the server's path segment
    const char* banner; // ">>> Updating ... definition files"
    ValidatorKind validator;
};

const SetDescription& DescribeSet(SetKind kind);

// Decides from the two indexes whether the set must be downloaded.
bool NeedsUpdate(bool force, const Subscriptions& remote, const std::optional<Subscriptions>& installed);

// Keeps one set under <var>/spool current: <set> the installed files,
// <set>.download the download folder, <set>.bak the previous installation.
class Updater {
public:
    Updater(const Config& config, SetKind kind, std::shared_ptr<const Service> service,
            std::unique_ptr<Validator> validator);

    // Logs the banner and the folders, then Update.
    common::Result<bool> Run(bool force);
    // Brings the set back from its backup when a run ended between the two
    // renames, downloads and checks the set when it changed, and installs it.
    common::Result<bool> Update(bool force);
    [[nodiscard]] common::Error Verify();
    [[nodiscard]] common::Error Deploy();

    const std::string& DataDir() const { return data_dir_; }
    const std::string& TempDir() const { return temp_dir_; }
    const std::string& BakDir() const { return bak_dir_; }

private:
    common::Result<bool> retrieve(bool force);
    [[nodiscard]] common::Error restore_backup();

    const SetDescription& set_;
    std::string data_dir_;
    std::string temp_dir_;
    std::string bak_dir_;
    std::string xml_url_;
    std::string zip_url_;
    std::shared_ptr<const Service> service_;
    std::unique_ptr<Validator> validator_;
};

} // namespace updater
