#pragma once

#include "reporting/engine.h"

namespace reporting {

// The terms each user typed into web search engines, partial terms of
// search-as-you-type dropped.
class usersSearchTermsOverallReport final : public reporter {
public:
    common::Error initialize(const BaseReporter& base, const Params& params) override;
    common::Error run(const std::string& outputDir) override;

    BaseReporter reporter_;
    std::string filter;
};

// The first value of `searchKeyword` in a raw query string, decoded once
// ("+" is a blank, "%2B" a plus sign); empty when absent or when the query
// string does not decode.
std::string searchQueryParse(const std::string& query, const std::string& searchKeyword);

// `terms` without those another, longer term of the list begins with; the
// order is kept.
std::vector<std::string> dropPrefixes(const std::vector<std::string>& terms);

} // namespace reporting
