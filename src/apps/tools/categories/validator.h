#pragma once

#include "engines/dat_engine.h"

#include <memory>
#include <string>
#include <vector>

namespace catvalidate {

// The domains of a list file, one a line: white space trimmed, lower-cased
// (ASCII letters), blank lines skipped. Throws when the file cannot be read.
std::vector<std::string> read_domains(const std::string& path);

// Opens a category database with the filter's engine, every index entry
// checked against its name, and looks the domains up as the filter does.
// Throws the engine's error, or names the first domain whose answer is
// wrong; a domain "has a category" when the answer names at least one.
class validator {
public:
    explicit validator(const std::string& definitions);

    void expect_found(const std::vector<std::string>& domains) const;
    void expect_not_found(const std::vector<std::string>& domains) const;

private:
    // The category names of the domain joined by ":", empty when none.
    std::string categories_of(const std::string& domain) const;

    std::string definitions_;
    std::shared_ptr<categories::dat::iengine> engine_;
};

} // namespace catvalidate
