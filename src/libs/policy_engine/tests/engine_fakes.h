/*
 * Test doubles for the policy engine: a logger that turns each report into a line of text, and a
 * directory domain whose answers come from a function the test supplies. The domain hands that
 * function to the resolvers it creates along with their group set, so one function can answer
 * differently for different policies.
 */
#pragma once

#include "hv_test/policy_doubles.h"
#include "ldap/library.h"
#include "policy/processors.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test {

using hv_test::named_processor;

// Keeps every record so tests can read what the engine reported.
class recording_logger : public br::ilogger {
public:
    void request_processing_error(const char* text) override
    {
        // The engine passes null when it caught something other than a std::exception; the line is
        // then just "request: ".
        add("request: " + std::string(text ? text : ""));
    }
    void response_processing_error(const char* text) override
    {
        add("response: " + std::string(text ? text : ""));
    }
    void ldap_search_timeouted(const std::string& info) override { add("timeout: " + info); }
    void ldap_search_error(const std::string& info) override { add("error: " + info); }
    void user_matched(const std::string& user, const std::string& ip, const std::wstring& policy,
                      const std::string& match, std::uint64_t day, std::uint64_t hour) override
    {
        add("matched " + user + " " + ip + " " + std::string(policy.begin(), policy.end()) + " [" + match +
            "] " + std::to_string(day) + " " + std::to_string(hour));
    }
    std::vector<std::string> lines()
    {
        // Returns a copy made under the lock, so a test can read it while other threads still add
        // records.
        std::lock_guard<std::mutex> g(m);
        return records;
    }

private:
    void add(std::string line)
    {
        std::lock_guard<std::mutex> g(m);
        records.push_back(std::move(line));
    }
    std::mutex m;
    std::vector<std::string> records;
};

// A directory whose answers the test decides, per group set.
class scripted_domain : public protocol::ldap::idomain {
public:
    using answer_fn = std::function<protocol::ldap::result(const std::set<protocol::ldap::group>&,
                                                           const protocol::ldap::user_info&)>;
    explicit scripted_domain(answer_fn f) : answer(std::move(f)) {}

    const protocol::ldap::options& get_options() const override { return opts; }
    std::shared_ptr<protocol::ldap::iresolver>
    get_resolver(const std::set<protocol::ldap::group>& groups) override
    {
        // Lets a test check how many matchers asked for a resolver; a policy without groups asks
        // for none.
        ++resolvers;
        // The resolver gets its own copies of the groups and the function, so it can outlive the
        // domain.
        return std::make_shared<scripted_resolver>(groups, answer);
    }
    int resolvers = 0;

private:
    class scripted_resolver : public protocol::ldap::iresolver {
    public:
        scripted_resolver(std::set<protocol::ldap::group> g, answer_fn f)
            : groups(std::move(g)), answer(std::move(f))
        {
        }
        protocol::ldap::result is_member(const protocol::ldap::user_info& user) override
        {
            return answer(groups, user);
        }
        std::set<protocol::ldap::group> groups;
        answer_fn answer;
    };
    protocol::ldap::options opts;
    answer_fn answer;
};

} // namespace test
