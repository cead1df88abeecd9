// Drives the LDAP library from the command line for the end-to-end tests.
//
//   ldap_probe [settings] lookup USER...     one JSON line per membership lookup
//   ldap_probe [settings] search FILTER ATTR...   the entries, or the failure
//
// Settings: --dc1 HOST:PORT, --dc2 HOST:PORT, --type 0|2, --ca-file PATH,
// --bind-user DN, --base DN, --timeout S, --cache-time S, --init-type 0|2,
// --group NAME=DN, --nested-group NAME=DN. The bind password comes from the
// environment variable HV_LDAP_BIND_PASSWORD, never from the command line.
#include "ldap/library.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace protocol::ldap;

// The last colon divides host from port, so a host that itself holds colons survives: "[::1]:636"
// gives host "[::1]" and port 636.
server_info parse_server(const std::string& text)
{
    server_info s;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error("expected HOST:PORT, got " + text);
    s.host = text.substr(0, colon);
    // A port text without leading digits makes std::stoull throw, which main reports like the
    // other argument errors.
    s.port = std::stoull(text.substr(colon + 1));
    return s;
}

group parse_group(const std::string& text, bool recursive)
{
    // The first '=' ends the name, because a DN has '=' signs of its own: "staff=CN=Staff,DC=corp"
    // gives "staff" and "CN=Staff,DC=corp".
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw std::runtime_error("expected NAME=DN, got " + text);
    return group{text.substr(0, eq), text.substr(eq + 1), recursive};
}

user_info make_user(const std::string& name)
{
    const auto at = name.rfind('@');
    return user_info{name, at == std::string::npos ? name : name.substr(0, at)};
}

int run(int argc, char** argv)
{
    options opts;
    opts.dc1.timeout = opts.dc2.timeout = 10;
    connection_info init{0, ""};
    std::set<group> groups;
    std::uint64_t timeout = 10;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first argument without a leading "--" ends the settings and becomes the mode. A
        // setting's value is consumed together with its option, so it may itself start with "--".
        if (arg.rfind("--", 0) != 0)
            break;
        if (i + 1 >= argc)
            throw std::runtime_error("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--dc1")
            opts.dc1 = parse_server(value);
        else if (arg == "--dc2")
            opts.dc2 = parse_server(value);
        else if (arg == "--type")
            opts.connection.type = std::stoi(value);
        else if (arg == "--ca-file")
            opts.connection.ca_file = value;
        else if (arg == "--bind-user")
            opts.bind.user = value;
        else if (arg == "--base")
            opts.bind.base_dn = value;
        else if (arg == "--timeout")
            timeout = std::stoull(value);
        else if (arg == "--cache-time")
            opts.cache_time = std::stoull(value);
        else if (arg == "--init-type")
            init.type = std::stoi(value);
        else if (arg == "--group")
            groups.insert(parse_group(value, false));
        else if (arg == "--nested-group")
            groups.insert(parse_group(value, true));
        else
            throw std::runtime_error("unknown option " + arg);
    }
    // Applied after the loop because --dc1 and --dc2 replace the whole server_info, which would
    // lose a timeout set earlier. This way --timeout works in any position.
    opts.dc1.timeout = opts.dc2.timeout = timeout;
    if (const char* password = std::getenv("HV_LDAP_BIND_PASSWORD"))
        opts.bind.password = password;
    // Also waits for the end of the loop, so --ca-file and --init-type can come in either order.
    if (init.type == 2)
        init.ca_file = opts.connection.ca_file;
    if (i >= argc)
        throw std::runtime_error("expected lookup or search");
    const std::string mode = argv[i++];

    auto library = library_factory::init_openldap(init);
    if (mode == "lookup") {
        // One resolver serves all the names, so repeating a user on the command line asks the same
        // object again and from_cache shows how it answered.
        auto resolver = library->get_domain(opts)->get_resolver(groups);
        for (; i < argc; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const result r = resolver->is_member(make_user(argv[i]));
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            nlohmann::json line{{"user", argv[i]},
                                {"code", r.code},
                                {"detail", r.detail},
                                {"group_name", r.group_name},
                                {"filter", r.filter},
                                {"tried_filters", r.tried_filters},
                                {"from_cache", r.from_cache},
                                {"seconds", took.count()}};
            // The replace handler substitutes bytes that are not valid UTF-8; the default handler
            // would throw and end the run. The indent of -1 keeps each object on one line.
            std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
        return 0;
    }
    if (mode == "search") {
        if (i >= argc)
            throw std::runtime_error("expected a filter");
        const std::string filter = argv[i++];
        std::list<std::string> attributes(argv + i, argv + argc);
        nlohmann::json out;
        // Connecting happens inside the try as well, so a failed connection is printed as JSON
        // just like a failed search. Only dc1 is used in this mode.
        try {
            auto conn = connection_factory::get(opts.dc1, opts.bind, opts.connection);
            // Starts as an explicit array so that a search without hits prints [] and not null.
            nlohmann::json entries = nlohmann::json::array();
            for (const auto& e : conn->search(filter, attributes)) {
                nlohmann::json fields = nlohmann::json::object();
                for (const auto& f : e.fields)
                    fields[f.name] = f.values;
                entries.push_back({{"dn", e.dn}, {"fields", fields}});
            }
            // Set only once the loop has finished, so a failure halfway never prints partial
            // entries.
            out["entries"] = entries;
        } catch (const ldap_search_timeout& e) {
            out = {{"error", e.what()}, {"timeout", true}};
        } catch (const std::exception& e) {
            out = {{"error", e.what()}, {"timeout", false}};
        }
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        // A failed search also exits with 0; callers must look for the "error" key. Exit code 2 is
        // left to exceptions that reach main.
        return 0;
    }
    throw std::runtime_error("unknown mode " + mode);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "ldap_probe: " << e.what() << '\n';
        return 2;
    }
}
