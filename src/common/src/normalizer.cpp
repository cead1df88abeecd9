#include "common/normalizer.h"

namespace common {

std::string Normalizer::Normalize(const std::string& name) const
{
    if (name.empty())
        return "-";
    if (!normalize_)
        return name;
    // Only the realm after the first "@" goes; a "DOMAIN\user" form stays whole.
    return name.substr(0, name.find('@'));
}

} // namespace common
