#pragma once

#include <string>

namespace common {

// Turns a client's user name into the name the monitoring stores.
class Normalizer {
public:
    explicit Normalizer(bool normalize) : normalize_(normalize) {}

    // Empty names become "-"; when normalising, "user@realm" gives "user".
    std::string Normalize(const std::string& name) const;

private:
    bool normalize_;
};

} // namespace common
