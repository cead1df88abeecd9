/*
 * Lists each user's web search terms from the log. initialize has to come before run: it stores
 * the reporter settings and appends the job's limits to the preset filter, and both providers in
 * run are built from these. run hands searchQueryParse to the terms provider as the parser of raw
 * query strings, thins each user's list with dropPrefixes and dumps the result as "users".
 */
#include "templates/search_terms.h"

#include "providers/search_terms_provider.h"
#include "providers/users.h"
#include "templates/families.h"
#include "templates/steps.h"

#include <optional>

namespace reporting {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One component of a query string: percent escapes decoded, "+" a blank.
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the percent sign: in "%41" i + 2 is 2 and the size 3,
            // which passes, while "%4" makes the whole component undecodable.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The decoded character is not looked at
            // again, so "%252B" becomes "%2B" and no more.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// Components are decoded even after a match, so one bad escape anywhere makes the result empty.
// "q=a+b%2Bc&q=d" with the keyword "q" gives "a b+c".
std::string searchQueryParse(const std::string& query, const std::string& searchKeyword)
{
    std::optional<std::string> found;
    bool failed = false;
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t stop = query.find_first_of("&;", at);
        // Without this, the last component would set at to npos + 1, which wraps to 0 and restarts
        // the scan.
        if (stop == std::string::npos)
            stop = query.size();
        const std::string_view part(query.data() + at, stop - at);
        at = stop + 1;
        if (part.empty())
            continue;
        const auto equals = part.find('=');
        const auto key = unescape(part.substr(0, equals));
        // A component without "=" is a key with an empty value.
        const auto value =
            unescape(equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1));
        if (!key || !value) {
            failed = true;
            continue;
        }
        if (!found && *key == searchKeyword)
            found = *value;
    }
    if (failed) {
        reportLog().Warning("Could not parse the query '%s'", query);
        return {};
    }
    // Decoded once: a typed "+" arrives as "%2B" and stays a plus sign.
    return found.value_or(std::string());
}

std::vector<std::string> dropPrefixes(const std::vector<std::string>& terms)
{
    std::vector<std::string> kept;
    for (const auto& term : terms) {
        bool partial = false;
        // Just a strictly longer term counts, so equal terms do not remove each other: "ca",
        // "cat", "cat" keeps both "cat". The cost grows with the square of the list.
        for (const auto& other : terms)
            if (other.size() > term.size() && other.compare(0, term.size(), term) == 0) {
                partial = true;
                break;
            }
        if (!partial)
            kept.push_back(term);
    }
    return kept;
}

common::Error usersSearchTermsOverallReport::initialize(const BaseReporter& base, const Params& params)
{
    reporter_ = base;
    return appendLimitingFilter(base, params, filter);
}

common::Error usersSearchTermsOverallReport::run(const std::string& outputDir)
{
    // Without names the terms are still worth listing: the provider logged why.
    auto names = usersDataProvider(reporter_, reporter_.recordLimit, filter).getUsers();
    reporter_.updateProgress(5);
    auto terms =
        searchTermsDataProvider(reporter_, reporter_.recordLimit, filter).loadSearchQueries(searchQueryParse);
    if (terms.error)
        return terms.error;
    reporter_.updateProgress(90);
    std::vector<UserQueries> users;
    for (const auto& [id, list] : terms.value) {
        UserQueries entry;
        // A user whose id has no name is still listed, with Name left as constructed.
        if (auto name = names.value.find(id); name != names.value.end())
            entry.Name = name->second;
        entry.Queries = dropPrefixes(list);
        users.push_back(std::move(entry));
    }
    if (auto error = dump(outputDir, "users", users))
        return error;
    reporter_.finishProgress();
    return {};
}

TemplateTypes searchTermTemplateTypes()
{
    return {
        {"usersSearchTermsOverallReport",
         [](const TemplatePresets& presets) -> std::unique_ptr<reporter> {
             auto made = std::make_unique<usersSearchTermsOverallReport>();
             made->filter = presets.filter;
             return made;
         }},
    };
}

} // namespace reporting
