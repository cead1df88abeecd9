#pragma once

#include "adblock/loader.h"

#include <string>

namespace zrs {

// The warning sink the list engines hand to each list loader: warnings go to
// the error log at warning level.
class logger final : public zradb::ilogger {
public:
    void warning(const std::string& message) override;
};

} // namespace zrs
