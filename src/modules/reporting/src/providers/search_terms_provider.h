#pragma once

// The distinct terms each user typed into web search engines, cut out of the
// stored query strings by a parse function the caller hands in.

#include "reporting/engine.h"

#include <functional>
#include <map>

namespace reporting {

// (stored query string, parameter name) -> the term, empty when none.
using ParseFunction = std::function<std::string(const std::string& query, const std::string& key)>;

struct searchTermsDataProvider : ProviderBase {
    searchTermsDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter);

    // User name id to that user's distinct terms.
    common::Result<std::map<std::int64_t, std::vector<std::string>>>
    loadSearchQueries(const ParseFunction& parseQuery) const;
};

} // namespace reporting
