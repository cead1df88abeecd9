// Group-membership checks.
//
// Cache hits: the resolver's cache at 1 and 16 threads, beside the reference
// layout of a std::map behind one mutex (a cache that callers serialise).
// Misses: one full lookup against slapd (connect, bind, search, unbind),
// beside the same four steps as bare libldap calls. The slapd cases need the
// server that bench/ldap/run_bench.py starts and describes in HV_LDAP_BENCH_*.
#include "ldap/resolver.h"
#include "ldap/server.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ldap.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace protocol::ldap;

constexpr int cached_users = 1000;

std::vector<std::string> user_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < cached_users; ++i)
        names.push_back("user" + std::to_string(i) + "@corp.test");
    return names;
}

user_info make_user(const std::string& name)
{
    return {name, name.substr(0, name.rfind('@'))};
}

// Every user is a member: a directory in memory, so only the cache is measured.
class member_connection final : public iconnection {
public:
    // One blank entry comes back whatever is searched for, and that single entry is what makes the
    // user a member.
    std::list<entry> search(const std::string&, const std::list<std::string>&) override { return {entry{}}; }
};

std::shared_ptr<iconnection> in_memory(const server_info&, const bind_info&, const connection_info&)
{
    return std::make_shared<member_connection>();
}

// The host is only a label here, since in_memory ignores the server_info it is handed. cache_time
// keeps its default, unlike in slapd(), which sets it to 0.
options cached_options()
{
    options o;
    o.dc1.host = "dc1";
    return o;
}

const std::set<group> bench_groups{{"Staff", "CN=Staff,DC=corp,DC=test", false}};

// The threads share one resolver. Thread 0 builds it before its loop, and the library holds the
// threads at the loop's start until each has arrived, so the others first touch it when it is
// filled.
void BM_cache_hit(benchmark::State& state)
{
    static const auto names = user_names();
    static std::unique_ptr<resolver> shared;
    if (state.thread_index() == 0) {
        shared = std::make_unique<resolver>(cached_options(), bench_groups, in_memory);
        // One lookup per user fills the cache, so the timed loop below asks for names that are
        // already in it.
        for (const auto& n : names)
            shared->is_member(make_user(n));
    }
    // Each thread builds its own list before the loop, which keeps the string work out of the
    // measurement.
    std::vector<user_info> users;
    for (const auto& n : names)
        users.push_back(make_user(n));
    // Spreads the starting points so that threads do not ask for the same user in step: thread 3
    // starts at 111 and thread 15 at 555, both within the 1000 users.
    std::size_t i = state.thread_index() * 37;
    for (auto _ : state) {
        result r = shared->is_member(users[i++ % users.size()]);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // The end of the loop is a meeting point for the threads as well, so no lookup is still
        // running when the resolver goes away.
        shared.reset();
    }
}
// Wall-clock time makes waiting on another thread count, which CPU time would hide at 16 threads.
BENCHMARK(BM_cache_hit)->Threads(1)->Threads(16)->UseRealTime();

// Reference: the same entries in a std::map under one mutex, copied out.
void BM_cache_hit_reference_locked_map(benchmark::State& state)
{
    static const auto names = user_names();
    static std::mutex m;
    static std::map<std::string, std::pair<std::int64_t, result>> cache;
    if (state.thread_index() == 0) {
        std::lock_guard lock(m);
        cache.clear();
        // The stored time is taken at the fill, so the entries start out fresh and the loop below
        // finds them valid.
        for (const auto& n : names)
            cache[n] = {system_clock_seconds(),
                        result{1, "CN=Staff,DC=corp,DC=test", "Staff", "(filter)", {}, false}};
    }
    std::vector<user_info> users;
    for (const auto& n : names)
        users.push_back(make_user(n));
    std::size_t i = state.thread_index() * 37;
    for (auto _ : state) {
        const auto& u = users[i++ % users.size()];
        std::lock_guard lock(m);
        auto found = cache.find(u.user_name);
        // An entry is valid up to and including 28800 seconds (8 hours) after it was stored.
        if (found != cache.end() && found->second.first + 28800 >= system_clock_seconds()) {
            // The copy is made while the mutex is held, so copying the strings belongs to the
            // serialised part.
            result r = found->second.second;
            r.from_cache = true;
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cache_hit_reference_locked_map)->Threads(1)->Threads(16)->UseRealTime();

// The other fields mean something only when present is true, so a caller has to test it first.
struct slapd_settings {
    options opts;
    group staff;
    std::string user;
    bool present = false;
};

const slapd_settings& slapd()
{
    // The lambda runs once, on the first call, so later changes to the environment have no effect.
    static const slapd_settings s = [] {
        slapd_settings out;
        const char* server = std::getenv("HV_LDAP_BENCH_SERVER");
        const char* bind_dn = std::getenv("HV_LDAP_BENCH_BIND_DN");
        const char* password = std::getenv("HV_LDAP_BIND_PASSWORD");
        const char* base = std::getenv("HV_LDAP_BENCH_BASE");
        const char* group_dn = std::getenv("HV_LDAP_BENCH_GROUP_DN");
        const char* user = std::getenv("HV_LDAP_BENCH_USER");
        // A single unset variable leaves present false, and the slapd cases then skip with a
        // message instead of failing to connect.
        if (!server || !bind_dn || !password || !base || !group_dn || !user)
            return out;
        const std::string hp = server;
        out.opts.dc1.host = hp.substr(0, hp.rfind(':'));
        out.opts.dc1.port = std::stoull(hp.substr(hp.rfind(':') + 1));
        out.opts.bind = {bind_dn, password, base};
        out.opts.cache_time = 0; // every check is a miss
        out.staff = {"Staff", group_dn, false};
        out.user = user;
        out.present = true;
        return out;
    }();
    return s;
}

void BM_miss_slapd(benchmark::State& state)
{
    const auto& s = slapd();
    if (!s.present) {
        state.SkipWithError("needs slapd: run bench/ldap/run_bench.py");
        return;
    }
    // No connection factory is passed, unlike in BM_cache_hit, so the resolver makes its
    // connections in its default way.
    resolver res(s.opts, {s.staff});
    const user_info u = make_user(s.user);
    for (auto _ : state) {
        const result r = res.is_member(u);
        // Code 1 is the expected answer for the configured user. Stopping on others keeps a quick
        // failure from being timed as a quick lookup.
        if (r.code != 1) {
            state.SkipWithError(("lookup failed: " + r.detail).c_str());
            break;
        }
    }
}
BENCHMARK(BM_miss_slapd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: initialize, simple bind, the same search and unbind, straight
// through libldap.
void BM_miss_slapd_reference_bare_libldap(benchmark::State& state)
{
    const auto& s = slapd();
    if (!s.present) {
        state.SkipWithError("needs slapd: run bench/ldap/run_bench.py");
        return;
    }
    const std::string uri = "ldap://" + s.opts.dc1.host + ":" + std::to_string(s.opts.dc1.port);
    const std::string filter = membership_filter(s.staff, make_user(s.user));
    // berval wants a pointer to non-const characters and the settings are const, hence a private
    // copy.
    std::string password = s.opts.bind.password;
    char attribute[] = "sAMAccountName";
    // libldap takes the attribute list as mutable strings ended by a null pointer.
    char* attributes[] = {attribute, nullptr};
    for (auto _ : state) {
        LDAP* ld = nullptr;
        ldap_initialize(&ld, uri.c_str());
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        berval cred{password.size(), password.data()};
        int rc = ldap_sasl_bind_s(ld, s.opts.bind.user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                                  nullptr);
        LDAPMessage* msg = nullptr;
        // A failed bind skips the search. msg then stays null, and found becomes 0.
        if (rc == LDAP_SUCCESS)
            rc = ldap_search_ext_s(ld, s.opts.bind.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                   attributes, 0, nullptr, nullptr, nullptr, -1, &msg);
        const int found = rc == LDAP_SUCCESS ? ldap_count_entries(ld, msg) : 0;
        // The message and the connection are released before the outcome is judged, so the break
        // below leaves neither open.
        ldap_msgfree(msg);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        if (found != 1) {
            state.SkipWithError("bare lookup failed");
            break;
        }
    }
}
BENCHMARK(BM_miss_slapd_reference_bare_libldap)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
