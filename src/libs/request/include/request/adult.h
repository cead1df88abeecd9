#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <cstdint>
#include <memory>

namespace adult::phrases {
class imatcher;
} // namespace adult::phrases

namespace blacklist {
class imatcher;
} // namespace blacklist

namespace localization {
class factory;
} // namespace localization

namespace http {
class request;
} // namespace http

namespace br {

class heuristics_analyzer;
struct services_ex;

// A policy's adult checks outside HTML parsing. On the request side: the URL
// heuristics and the IWF hashed URL list.
class adult {
public:
    // Reads the heuristics phrase file when heuristics are on; a file that
    // cannot be read throws.
    adult(const rule_adult& rule, std::uint64_t blocked, const services_ex& services);

    check_result should_block(const std::shared_ptr<http::request>& request, object_info& info) const;

    // Whether every category of the mask is trusted and none is blocked.
    bool is_trusted(std::uint64_t categories) const;

private:
    rule_adult rule_;
    std::uint64_t blocked_;
    std::shared_ptr<const heuristics_analyzer> heuristics_;
    std::shared_ptr<::adult::phrases::imatcher> phrases_;
    std::shared_ptr<const blacklist::imatcher> iwf_list_;
    std::shared_ptr<const iresponder> responder_;
    std::shared_ptr<localization::factory> codecs_;
};

} // namespace br
