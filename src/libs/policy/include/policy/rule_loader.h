#pragma once

#include "lists/request_rules.h"
#include "policy/rules.h"

#include <map>
#include <string>

namespace br {

// Feeds one policy's HTTP rules to the request-rule engine, each rule once,
// in byte order of its text within its kind. Methods are upper-cased and
// domain rules lower-cased; a domain rule that begins with "." covers the
// domain and every host below it. URL and user-agent rules are regular
// expressions handed over as written: when the policy ignores case they are
// marked for case-insensitive compiling (lower-casing the text would turn
// escapes such as \D into \d), and the caller lower-cases the request side.
class rule_loader final : public zrhttpb::bl::iloader {
public:
    rule_loader(bool ignore_case, const rule_http& rules);

    bool get_url(zrhttpb::bl::entry& e) override;
    bool get_method(zrhttpb::bl::entry& e) override;
    bool get_useragent(zrhttpb::bl::entry& e) override;
    bool get_domain(zrhttpb::bl::entry& e) override;
    bool get_subdomain(zrhttpb::bl::entry& e) override;

private:
    using queue = std::map<std::string, std::string>; // key and value are the same text

    bool take(queue& q, zrhttpb::bl::entry& e, bool ignore_case);

    bool ignore_case_;
    queue url_rules_;
    queue useragent_rules_;
    queue method_rules_;
    queue domain_rules_;
    queue subdomain_rules_;
};

} // namespace br
