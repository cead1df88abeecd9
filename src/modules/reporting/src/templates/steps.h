#pragma once

// Steps the templates share: the ordering error, narrowing by the job's
// lists, and the entry folders.

#include "common/files.h"
#include "engine/limiting_filter.h"
#include "reporting/engine.h"

namespace reporting {

inline common::Error invalidOrdering(const std::string& order)
{
    const auto message = common::FormatMessage("Invalid ordering in query '%s'", {order});
    reportLog().Error("%s", message);
    return common::Error(message);
}

// The job's limiting filter appended to `filter`.
inline common::Error appendLimitingFilter(const BaseReporter& base, const Params& params, std::string& filter)
{
    auto limiting = createLimitingFilter(base, params);
    if (limiting.error)
        return limiting.error;
    filter += limiting.value;
    return {};
}

// <parent>/<name>, made when missing; a failure is logged at critical level.
inline common::Result<std::string> makeFolder(const std::string& parent, const std::string& name)
{
    auto folder = common::MakeDirectoryIfNotExists(parent, name);
    if (folder.error)
        reportLog().Critical("Cannot create directory '%s', '%s'", folder.value, folder.error);
    return folder;
}

} // namespace reporting
