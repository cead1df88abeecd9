// NTLM logins per second against a Samba AD DC, at 1 and 8 parallel clients.
//
// Every login is a whole conversation: Samba's ntlm_auth (client side) makes
// the type 1 message, the relay under test gets the challenge from the DC,
// ntlm_auth answers it with the type 3 message, and the relay has the DC
// check it. The relays:
// - hvauth: one helper process per client, helper mode, as Squid runs it;
// - ldap_relay: the reference relay process (ldap_relay.cpp), the same line
//   protocol with the binds as bare libldap calls on a kept connection;
// - ldap_kept / ldap_new: the two SASL binds as bare libldap calls inside the
//   client's thread, on a connection kept and re-bound or on a new connection
//   per login (no helper process in between);
// - ntlm_auth: Samba's own Squid helper (squid-2.5-ntlmssp) through the DC's
//   winbindd, when run_bench.py could give it one.
// Each case reports logins per second (items_per_second, all clients together).
// run_bench.py starts the DC and runs this inside its network namespace.
#include "hvauth/base64.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <ldap.h>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A child that answers every line on its standard input with one line.
class line_process {
public:
    explicit line_process(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~line_process()
    {
        ::close(to_);
        ::close(from_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string ask(const std::string& line)
    {
        const std::string out = line + "\n";
        if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            throw std::runtime_error("write");
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return reply;
            }
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("child ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

std::unique_ptr<line_process> ntlm_client()
{
    return std::make_unique<line_process>(std::vector<std::string>{
        env("HV_NTLM_AUTH"), "--helper-protocol=ntlmssp-client-1", "--username=" + env("HV_BENCH_USER"),
        "--domain=" + env("HV_BENCH_DOMAIN"), "--password=" + env("HV_BENCH_PASSWORD"),
        "--configfile=" + env("HV_BENCH_CLIENT_CONF")});
}

// One conversation through a Squid-style helper; true when it answered AF.
bool helper_login(line_process& client, line_process& helper)
{
    const std::string negotiate = client.ask("YR");
    const std::string challenge = helper.ask(negotiate);
    if (challenge.rfind("TT ", 0) != 0)
        return false;
    const std::string authenticate = client.ask(challenge);
    return helper.ask("KK " + authenticate.substr(3)).rfind("AF ", 0) == 0;
}

void run_helper(benchmark::State& state, const std::vector<std::string>& helper_argv)
{
    auto client = ntlm_client();
    line_process helper(helper_argv);
    std::int64_t failed = 0;
    for (auto _ : state)
        failed += helper_login(*client, helper) ? 0 : 1;
    state.SetItemsProcessed(state.iterations());
    if (failed != 0)
        state.SkipWithError("a login failed");
}

void BM_hvauth(benchmark::State& state)
{
    run_helper(state, {env("HV_HVAUTH"), "--dc1addr", "127.0.0.1"});
}

void BM_ldap_relay(benchmark::State& state)
{
    run_helper(state, {env("HV_LDAP_RELAY")});
}

void BM_ntlm_auth(benchmark::State& state)
{
    if (env("HV_BENCH_WINBIND_CONF").empty()) {
        state.SkipWithError(
            "HV_BENCH_WINBIND_CONF not set: no winbindd for Samba's helper (see run_bench.py)");
        return;
    }
    run_helper(state, {env("HV_NTLM_AUTH"), "--helper-protocol=squid-2.5-ntlmssp",
                       "--configfile=" + env("HV_BENCH_WINBIND_CONF")});
}

LDAP* connect_ldap()
{
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, "ldap://127.0.0.1:389") != LDAP_SUCCESS)
        throw std::runtime_error("ldap_initialize");
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    return ld;
}

int sasl_bind(LDAP* ld, const auth::base64::bytes& token, std::string& server_token)
{
    berval cred{static_cast<ber_len_t>(token.size()),
                const_cast<char*>(reinterpret_cast<const char*>(token.data()))};
    berval* server = nullptr;
    const int rc = ldap_sasl_bind_s(ld, "", "GSS-SPNEGO", &cred, nullptr, nullptr, &server);
    if (server != nullptr) {
        server_token.assign(server->bv_val, server->bv_len);
        ber_bvfree(server);
    }
    return rc;
}

// The two binds of one login as bare libldap calls.
bool ldap_login(line_process& client, LDAP* ld)
{
    const auth::base64::decoder decode;
    const auth::base64::encoder encode;
    std::string challenge;
    if (sasl_bind(ld, decode.decode(client.ask("YR").substr(3)), challenge) != LDAP_SASL_BIND_IN_PROGRESS)
        return false;
    const std::string authenticate =
        client.ask("TT " + encode.encode(auth::base64::bytes(challenge.begin(), challenge.end())));
    std::string ignored;
    return sasl_bind(ld, decode.decode(authenticate.substr(3)), ignored) == LDAP_SUCCESS;
}

void BM_ldap_kept(benchmark::State& state)
{
    auto client = ntlm_client();
    LDAP* ld = connect_ldap();
    std::int64_t failed = 0;
    for (auto _ : state)
        failed += ldap_login(*client, ld) ? 0 : 1;
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    state.SetItemsProcessed(state.iterations());
    if (failed != 0)
        state.SkipWithError("a login failed");
}

void BM_ldap_new(benchmark::State& state)
{
    auto client = ntlm_client();
    std::int64_t failed = 0;
    for (auto _ : state) {
        LDAP* ld = connect_ldap();
        failed += ldap_login(*client, ld) ? 0 : 1;
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    if (failed != 0)
        state.SkipWithError("a login failed");
}

BENCHMARK(BM_hvauth)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ldap_relay)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ldap_kept)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ldap_new)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ntlm_auth)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

} // namespace
