#pragma once

#include "policy/object_info.h"
#include "policy/rules.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace adult::phrases {
class imatcher;
} // namespace adult::phrases

namespace http {
class request;
} // namespace http

namespace br {

// Scores the words of a request's URL and of its Referer URL against the
// heuristics phrase list; a score that reaches the maximum weight blocks.
class heuristics_analyzer {
public:
    struct result {
        bool blocked = false;
        std::string score;       // total weight, decimal
        std::string description; // the matched phrases
    };

    // Reads the phrase file named by the rules; a file that cannot be read
    // throws.
    explicit heuristics_analyzer(const rule_adult& rules);
    heuristics_analyzer(std::shared_ptr<::adult::phrases::imatcher> matcher, const rule_adult& rules);

    result should_block(const std::shared_ptr<http::request>& request, const object_info& info) const;

    // Appends " host " + the path's segments + the query's pieces.
    void mine_text_from_url(std::string_view url, std::string& words) const;

private:
    std::shared_ptr<::adult::phrases::imatcher> matcher_;
    std::int32_t maximum_weight_;
};

} // namespace br
