/*
 * Joins operation, path and the system's text for an errno value, as in "open /a: Permission
 * denied".
 */
#include "common/error.h"

#include <cstring>

namespace common {

Error SystemError(const std::string& operation, const std::string& path, int error_number)
{
    return Error(operation + " " + path + ": " + std::strerror(error_number));
}

} // namespace common
