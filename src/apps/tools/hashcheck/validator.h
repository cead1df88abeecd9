#pragma once

#include "arguments.h"
#include "lists/hashed_list.h"

#include <memory>
#include <string>
#include <vector>

namespace hashcheck {

using entry_list = std::shared_ptr<std::vector<std::string>>;

// The entries of a file, one a line, white space trimmed at both ends; lines
// empty as read are skipped. A file that cannot be opened gives no entries.
entry_list read_domains(const std::string& path);

// Loads a hashed list with the filter's own reader and checks the entries
// that must match, the built-in names that must not, and the entries that
// must not match, in that order; throws at the first wrong verdict.
class validator {
public:
    explicit validator(std::shared_ptr<const arguments> args) : args_(std::move(args)) {}

    void validate(const std::string& definitions, const std::string& urls_found,
                  const std::string& urls_not_found) const;
    void validate_domains(const blacklist::imatcher& matcher, const std::vector<std::string>& list,
                          bool should_detect) const;

private:
    std::shared_ptr<const arguments> args_;
};

} // namespace hashcheck
