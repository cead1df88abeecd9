#pragma once

#include <string>

namespace catcheck {

// One look-up in a category database, opened and fully validated for it.
class checker {
public:
    explicit checker(std::string definitions) : definitions_(std::move(definitions)) {}

    // The domain's category names joined by ":", empty when it has none.
    std::string check(const std::string& definitions, const std::string& domain) const;

private:
    std::string definitions_;
};

} // namespace catcheck
