/*
 * Checks a hashed list against entries with a known verdict. validate loads the list and builds
 * one matcher from it, then passes that matcher to validate_domains for each group of entries,
 * with a flag telling whether a match is wanted. The first wrong verdict is thrown with the entry
 * and the digest in its text, which ends the whole run.
 */
#include "validator.h"

#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>

namespace hashcheck {

namespace {

constexpr std::string_view maker_host = HV_MAKER_WEB_HOST;

// Names no list of this kind may ever match: the maker's own site, a search
// engine, a social network and a software maker, their shared suffix.
std::vector<std::string> built_in_entries()
{
    const std::string host(maker_host);
    const std::string bare = host.starts_with("www.") ? host.substr(4) : host;
    return {host, bare, "www.google.com", "www.facebook.com", "www.microsoft.com", ".com", "microsoft.com"};
}

std::string trim(const std::string& line)
{
    constexpr const char* blanks = " \t\r\v\f";
    const auto first = line.find_first_not_of(blanks);
    // Must come before the substr call, which throws when its start is npos.
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

} // namespace

entry_list read_domains(const std::string& path)
{
    // Created before the file is opened, so the result is never null and callers may dereference
    // it unchecked.
    auto list = std::make_shared<std::vector<std::string>>();
    std::ifstream file(path);
    if (!file)
        return list;
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            list->push_back(trim(line));
    return list;
}

void validator::validate(const std::string& definitions, const std::string& urls_found,
                         const std::string& urls_not_found) const
{
    const auto loader = blacklist::loader_factory::get_loader(std::set<std::string>{definitions});
    const auto matcher = blacklist::matcher_factory::get_matcher(loader);
    if (!urls_found.empty())
        if (const auto list = read_domains(urls_found); !list->empty())
            validate_domains(*matcher, *list, true);
    // Runs even when neither file is given, so a list is always tested against the built-in names.
    validate_domains(*matcher, built_in_entries(), false);
    if (!urls_not_found.empty())
        if (const auto list = read_domains(urls_not_found); !list->empty())
            validate_domains(*matcher, *list, false);
}

void validator::validate_domains(const blacklist::imatcher& matcher, const std::vector<std::string>& list,
                                 bool should_detect) const
{
    for (const auto& entry : list) {
        const auto result = matcher.match(entry);
        // Built before the verdict is judged, as both failures below report it.
        const std::string details = "domain: " + entry +
                                    ", result: matched:   " + (result.found ? "true" : "false") +
                                    ", entry_id:  " + result.digest;
        if (should_detect && !result.found)
            throw std::runtime_error("unexpected verdict - should_detect but could not; info: " + details);
        if (!should_detect && result.found)
            throw std::runtime_error("unexpected verdict - should_NOT_detect but did; info: " + details);
    }
}

} // namespace hashcheck
