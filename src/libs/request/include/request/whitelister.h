#pragma once

#include "policy/address_parser.h"
#include "policy/policy.h"

#include <boost/regex.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace history {
class igraylist;
} // namespace history

namespace http {
class request;
} // namespace http

namespace br {

// A policy's compiled exclusions: which groups of checks still run.
class iwhitelister {
public:
    virtual ~iwhitelister() = default;
    // Flags left for a request; never throws.
    virtual scan_flags found(const std::string& host, const std::string& referer,
                             const std::string& url) const = 0;
    // Flags left for a response with this whole Content-Type value.
    virtual scan_flags found(const std::string& content_type) const = 0;
    // Whether the request flags depend on the URL at all; when not, callers
    // may pass an empty one.
    virtual bool uses_url() const { return true; }
};

// Read-only after construction; the expressions, the address patterns
// included, are compiled once here.
class whitelister_impl final : public iwhitelister {
public:
    // Throws std::runtime_error for a request-URI pattern that does not compile.
    explicit whitelister_impl(const exclusions& source);

    scan_flags found(const std::string& host, const std::string& referer,
                     const std::string& url) const override;
    scan_flags found(const std::string& content_type) const override;
    bool uses_url() const override { return !uri_patterns_.empty(); }

private:
    // ANDs in the flags of the shortest listed suffix of the host.
    void suffix_step(const std::string& host, scan_flags& flags) const;
    void address_step(const std::string& host, scan_flags& flags) const;

    std::map<std::string, scan_flags> content_types_;
    std::vector<std::pair<boost::regex, scan_flags>> uri_patterns_;
    bool ignore_case_;
    bool exclude_by_referer_;
    std::map<std::string, scan_flags> domain_names_;
    std::map<std::string, scan_flags, std::less<>> domain_suffixes_;
    std::map<std::uint64_t, scan_flags> addresses_;
    std::map<ip4_pair, scan_flags> ranges_;
    std::map<ip4_pair, scan_flags> subnets_;
    address_parser address_parser_;
};

struct whitelister_factory {
    static std::shared_ptr<iwhitelister> create(const exclusions& source);
};

// The exclusion part of a policy's processor: the compiled exclusions, the
// shared gray list of bypass grants and the policy's bypass settings.
class whitelister {
public:
    struct attributes {
        std::string key; // the gray list's user key
        std::string host;
        std::string url;
        std::string referer_host; // empty when there is no Referer or it does not parse
        std::string referer;      // "http://" put in front when it had no scheme
        std::string bypass_token; // the X-Halvetra-ByPass header, else the cookie of that name
    };

    whitelister(std::shared_ptr<iwhitelister> compiled, std::shared_ptr<history::igraylist> graylist,
                const exclusions& settings);

    void collect_attributes(const std::shared_ptr<http::request>& request, const std::string& user_name,
                            const std::string& user_ip, attributes& out) const;
    // The two halves of collect_attributes: what the compiled exclusions
    // read (host, referer, and the URL when they use it), and what only a
    // gray-list look-up needs (key, referer host, bypass token).
    void collect_exclusion_attributes(const std::shared_ptr<http::request>& request, attributes& out) const;
    void collect_bypass_attributes(const std::shared_ptr<http::request>& request,
                                   const std::string& user_name, const std::string& user_ip,
                                   attributes& out) const;

    // The value of the cookie named exactly "X-Halvetra-ByPass"; empty when
    // there is none.
    std::string parse_bypass_in_cookie(const std::string& cookie) const;

    const std::shared_ptr<iwhitelister>& compiled() const { return compiled_; }
    const std::shared_ptr<history::igraylist>& graylist() const { return graylist_; }
    const exclusions& settings() const { return settings_; }

private:
    std::shared_ptr<iwhitelister> compiled_;
    std::shared_ptr<history::igraylist> graylist_;
    exclusions settings_;
};

} // namespace br
