/*
 * Reads domain lists and checks them against a category database. The constructor opens the engine
 * once, and both expectation methods send each domain through categories_of, differing only in
 * whether an empty result is the failure. They throw at the first wrong domain, so later ones are
 * not looked up.
 */
#include "validator.h"

#include "engines/category_mapper.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>
#include <stdexcept>

namespace catvalidate {

std::vector<std::string> read_domains(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read the domain list " + path + ": " + std::strerror(errno));
    constexpr const char* blanks = " \t\r\v\f";
    const auto& classic = std::locale::classic();
    std::vector<std::string> domains;
    for (std::string line; std::getline(file, line);) {
        const auto first = line.find_first_not_of(blanks);
        if (first == std::string::npos)
            continue;
        std::string domain;
        // A non-blank character exists here, so the last position is valid too. For two blanks,
        // "Ads.Example" and a carriage return, first is 2 and last is 12, giving 11 characters.
        for (const char c : line.substr(first, line.find_last_not_of(blanks) - first + 1))
            domain += std::tolower(c, classic);
        domains.push_back(std::move(domain));
    }
    // The loop also ends at the normal end of the file; only the bad bit marks a real read error.
    if (file.bad())
        throw std::runtime_error("cannot read the domain list " + path + ": " + std::strerror(errno));
    return domains;
}

// A database that does not open makes the constructor throw, so a constructed validator has its
// engine.
validator::validator(const std::string& definitions)
    : definitions_(definitions), engine_(categories::dat::factory::get_engine(definitions, true))
{
}

std::string validator::categories_of(const std::string& domain) const
{
    std::string names;
    if (const auto answer = engine_->analyze(domain); answer.found)
        categories::mapper().serialize(answer.mask, names);
    return names;
}

void validator::expect_found(const std::vector<std::string>& domains) const
{
    for (const auto& domain : domains)
        if (categories_of(domain).empty())
            throw std::runtime_error("domain " + domain + " has no category in " + definitions_ +
                                     ", but must have one");
}

void validator::expect_not_found(const std::vector<std::string>& domains) const
{
    for (const auto& domain : domains)
        if (const auto names = categories_of(domain); !names.empty())
            throw std::runtime_error("domain " + domain + " has the categories " + names + " in " +
                                     definitions_ + ", but must have none");
}

} // namespace catvalidate
