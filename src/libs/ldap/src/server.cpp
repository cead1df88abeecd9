/*
 * Builds search filters from a user and a set of groups and runs them over one connection to one
 * directory server. The groups are tried in set order until one matches. Failures leave lookup()
 * as result codes, 2 for a search time-out and 3 for other standard exceptions, so the resolver
 * can choose between servers by code.
 */
#include "ldap/server.h"

#include <exception>

namespace protocol::ldap {

// Apply it exactly once to each value: `x*` becomes `x\2a`, and a second pass would escape that
// backslash again, giving `x\5c2a`.
std::string escape_filter_value(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '(':
            out += "\\28";
            break;
        case ')':
            out += "\\29";
            break;
        case '*':
            out += "\\2a";
            break;
        case '\\':
            out += "\\5c";
            break;
        case '\0':
            out += "\\00";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string membership_filter(const group& g, const user_info& user)
{
    // 1.2.840.113556.1.4.1941: the directory's "in chain" rule, which follows
    // nested groups.
    return "(&(|(userPrincipalName=" + escape_filter_value(user.user_name) +
           ")(sAMAccountName=" + escape_filter_value(user.user_name_stripped) + "))(memberOf" +
           (g.recursive ? ":1.2.840.113556.1.4.1941:=" : "=") + escape_filter_value(g.dn) + "))";
}

server::server(server_info i, bind_info b, connection_info c, std::set<group> g)
    : info(std::move(i)), bind(std::move(b)), connection(std::move(c)), groups(std::move(g))
{
}

bool server::is_member(iconnection& conn, const group& g, const user_info& user, std::string& filter) const
{
    // Handed out before the search, so the caller can report the filter whether or not it matched.
    filter = membership_filter(g, user);
    return !conn.search(filter, {"sAMAccountName"}).empty();
}

result server::lookup(const user_info& user, const connector& connect) const
{
    result r;
    if (groups.empty())
        return r;
    try {
        auto conn = connect(info, bind, connection);
        for (const auto& g : groups) {
            std::string filter;
            if (is_member(*conn, g, user, filter)) {
                r.code = 1;
                r.detail = g.dn;
                r.group_name = g.name;
                r.filter = std::move(filter);
                // A match reports its own filter only; the misses before it are dropped.
                r.tried_filters.clear();
                return r;
            }
            r.tried_filters.insert(std::move(filter));
        }
        return r;
    } catch (const ldap_search_timeout& e) {
        // The result is built afresh, so filters tried before the failure are not reported.
        return result{2, e.what(), {}, {}, {}, false};
    } catch (const std::exception& e) {
        return result{3, e.what(), {}, {}, {}, false};
    }
}

} // namespace protocol::ldap
