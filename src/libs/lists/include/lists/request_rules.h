#pragma once

#include <atomic>
#include <boost/regex.hpp>
#include <map>
#include <memory>
#include <string>

// The request-rule engine: does a request hit one of a policy's rules by its
// method, host, URL or user agent, and which rule.
namespace zrhttpb::bl {

// One rule as the rule source hands it over.
struct entry {
    std::string answer;       // what analyze returns when this rule decides
    std::string pattern;      // method, host, ".suffix", or a regular expression
    bool ignore_case = false; // regular expressions only: compile case-insensitively
};

// The request facts; an empty field is not checked.
struct item {
    std::string url;
    std::string host;
    std::string method;
    std::string user_agent;
};

// A rule source: each get operation fills the empty entry with the next rule
// of its kind and returns true, or returns false when none is left.
class iloader {
public:
    virtual bool get_url(entry& e) = 0;
    virtual bool get_method(entry& e) = 0;
    virtual bool get_useragent(entry& e) = 0;
    virtual bool get_domain(entry& e) = 0;
    virtual bool get_subdomain(entry& e) = 0;
    virtual ~iloader() = default;
};

class iengine {
public:
    virtual ~iengine() = default;
    // The answer of the deciding rule, or an empty text. Never throws; safe
    // to call from many threads at once.
    virtual std::string analyze(const item& request) const = 0;
};

// Immutable once built, so analyze takes no lock.
class engine final : public iengine {
public:
    explicit engine(iloader& source);

    std::string analyze(const item& request) const override;

private:
    struct pattern_key {
        std::string text;
        bool ignore_case;
        friend auto operator<=>(const pattern_key&, const pattern_key&) = default;
    };
    struct compiled {
        boost::regex expression;
        std::string answer;
        // A match that the regex library gives up on is logged once per rule.
        mutable std::atomic<bool> reported{false};
    };
    using pattern_map = std::map<pattern_key, compiled>;

    static void add_pattern(pattern_map& map, const entry& e);
    static const std::string* first_match(const pattern_map& map, const std::string& subject);

    pattern_map url_patterns_;
    std::map<std::string, std::string> methods_;
    std::map<std::string, std::string> domains_;
    std::map<std::string, std::string> subdomains_;
    pattern_map user_agent_patterns_;
};

struct engine_factory {
    // Drains the rule source; it may be released afterwards.
    static std::shared_ptr<iengine> get_engine(const std::shared_ptr<iloader>& source);
};

} // namespace zrhttpb::bl
