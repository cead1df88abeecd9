/*
 * Runs the acceptor against a scripted domain controller on the loopback address and checks what
 * it returns, which errors it throws, what it logs and how many connections it uses. A script
 * holds one answer per request, in order, and goes on across connections, so a request too many or
 * too few tends to show up as a wrong answer. The relay struct joins controller, logger and
 * acceptor for tests of a single conversation; tests of the connection pool and of the choice of
 * server build their acceptors themselves.
 */
#include "fake_dc.h"
#include "hvauth/acceptor.h"
#include "ntlm_messages.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using hvauth_test::answer;
using hvauth_test::bind_response;
using hvauth_test::bytes;
using hvauth_test::challenge_response;
using hvauth_test::fake_dc;

// Keeps the log as strings of level, component and message, so a test can search it and look at
// the last line.
class recording_logger : public auth::ilogger {
public:
    void info(const std::string& c, const std::string& m) override { lines.push_back("INFO " + c + " " + m); }
    void warning(const std::string& c, const std::string& m) override
    {
        lines.push_back("WARN " + c + " " + m);
    }
    void error(const std::string& c, const std::string& m) override
    {
        lines.push_back("ERROR " + c + " " + m);
    }
    void debug(const std::string& c, const std::string& m) override
    {
        lines.push_back("DEBUG " + c + " " + m);
    }
    std::vector<std::string> lines;
};

// A controller's diagnostic text as it comes with result code 49; the part after "data" is what
// refusal_reason turns into a status name.
const std::string samba_refusal = "80090308: LdapErr: DSID-0C090578, comment: AcceptSecurityContext error, "
                                  "data 52e, v893";

// dc is the first member: the acceptor's settings need its port, and it is destroyed last, after
// the acceptor is gone.
struct relay {
    explicit relay(std::vector<answer> script, bool keepdomain = false, auth::dialer_limits limits = {})
        : dc(std::move(script)), logger(boost::make_shared<recording_logger>())
    {
        auth::ntlm_info info;
        info.dc1addr = "127.0.0.1";
        info.dc1port = dc.port();
        info.keepdomain = keepdomain;
        acceptor = auth::ntlm_factory::get(info, logger, "owner", limits);
    }
    // Returns the text of the exception, so a test can compare success and failure in the same
    // way; "<no error>" stands for success.
    std::string negotiate_error()
    {
        try {
            acceptor->negotiate(hvauth_test::type1());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    // Takes a valid authenticate message by default, for tests where the controller's answer or
    // the state of the connection is what matters.
    std::string authenticate_error(const bytes& type3 = hvauth_test::type3_unicode(u"TEST", u"alice"))
    {
        try {
            acceptor->authenticate(type3);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    fake_dc dc;
    boost::shared_ptr<recording_logger> logger;
    boost::shared_ptr<auth::acceptor> acceptor;
};

TEST(Acceptor, RelaysOneConversationOnOneConnection)
{
    const bytes type2 = hvauth_test::type2();
    // Tag 0xA0 is where an LDAP message carries its controls; the login must succeed with them
    // present.
    const bytes control = asn1::writer{}.write(0xA0, asn1::writer{}.write(0x30, {0x04, 0x01, 0x41}));
    for (const bool keepdomain : {false, true}) {
        relay r({{challenge_response(1, type2)}, {bind_response(2, 0, "", {}, control)}}, keepdomain);
        // The challenge has to come back byte for byte, since the client computes its answer from
        // it.
        EXPECT_EQ(r.acceptor->negotiate(hvauth_test::type1()), type2);
        const bytes type3 = hvauth_test::type3_unicode(u"TEST", u"alice");
        const auto [creds, output] = r.acceptor->authenticate(type3);
        EXPECT_EQ(creds, keepdomain ? "TEST\\alice" : "alice");
        EXPECT_TRUE(output.empty());
        const auto requests = r.dc.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Message ids count up from 1 within a conversation, and the client's messages are passed
        // on unchanged inside the bind requests.
        EXPECT_EQ(requests[0], auth::ldap_bind_request(1, hvauth_test::type1()));
        EXPECT_EQ(requests[1], auth::ldap_bind_request(2, type3));
        // Both binds must share a connection, because the controller keeps the challenge with the
        // connection it was sent on.
        EXPECT_EQ(r.dc.connections(), 1);
        // The client's authenticate message is never written out, only its size.
        for (const auto& line : r.logger->lines)
            EXPECT_EQ(line.find("TlRMTVNTUAADAAAA"), std::string::npos) << line;
    }
    // keepdomain with no domain in the message: the user alone.
    relay r({{challenge_response(1, type2)}, {bind_response(2, 0, "")}}, true);
    r.acceptor->negotiate(hvauth_test::type1());
    EXPECT_EQ(r.acceptor->authenticate(hvauth_test::type3_unicode(u"", u"bob")).first, "bob");
}

TEST(Acceptor, NegotiateFaultsOfTheController)
{
    const bytes type2 = hvauth_test::type2();
    // In a BindResponse the referral has context tag 3, which is 0xA3 when constructed, while the
    // SASL credentials have tag 7, which is 0x87.
    const bytes referral = asn1::writer{}.write(0xA3, asn1::writer{}.write(0x04, {'l', 'd', 'a', 'p'}));
    bytes long_form = challenge_response(1, type2); // the same answer with 0x84 lengths
    {
        // Strips the tag and the single length byte, which holds as long as the answer has fewer
        // than 128 bytes of content.
        const bytes inner(long_form.begin() + 2, long_form.end());
        // 0x84 announces four length bytes, most significant first; three are zero here, so the
        // content must stay below 256 bytes.
        long_form = {0x30, 0x84, 0, 0, 0, static_cast<std::uint8_t>(inner.size())};
        long_form.insert(long_form.end(), inner.begin(), inner.end());
    }
    struct row {
        std::string label;
        answer a;
        std::string error;
    };
    // Each row is one answer and the exact error it must give. The length claim of 0xFFFFFFFF is
    // 4294967295 and the header adds 6, so the total of 4294967301 no longer fits in 32 bits. In
    // the indefinite form, 0x80, no length bytes follow, and tag plus length byte make the total
    // of 2.
    const std::vector<row> rows = {
        {"0x84 lengths are read whole", {long_form}, "<no error>"},
        {"wrong message id",
         {challenge_response(2, type2)},
         "challenge::MessageID - error, unexpected LDAP message id 2, instead of 1"},
        {"success instead of in progress",
         {bind_response(1, 0, "no sasl here")},
         "challenge::BindResponse - the result code is not saslBindInProgress; authentication failed (cannot "
         "get "
         "Type 2 NTLM response for Type 1 NTLM request; diagnostic message: no sasl here"},
        {"referral before the credentials",
         {bind_response(1, 14, "", {referral})},
         "challenge::BindResponse - tlv tag for SASL creds is not \x87 but \xA3"},
        {"no credentials",
         {bind_response(1, 14, "")},
         "challenge::BindResponse - SASL creds are not present in bind response"},
        {"empty challenge",
         {challenge_response(1, {})},
         "challenge::extract - empty NTLM Type3 challenge after extraction"},
        {"not a sequence",
         {{0x31, 0x04, 0x02, 0x01, 0x01, 0x00}},
         "read_sequence - element is not a constructed sequence"},
        {"no BindResponse",
         {{0x30, 0x05, 0x02, 0x01, 0x01, 0x04, 0x00}},
         "challenge::LDAPMessage - BindResponse tag is invalid"},
        {"early close",
         {{0x30, 0x0C, 0x02}, true},
         "dialer::dialer - cannot recv required amount of data from socket (got 3 instead of 6"},
        {"4 GiB length claim",
         {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
         "dialer::read_message - LDAP message of 4294967301 bytes exceeds the limit of 1048576 bytes"},
        {"five length bytes",
         {{0x30, 0x85, 0, 0, 0, 0, 0x10}},
         "stream::parse_size - a length of 5 bytes is not "
         "supported"},
        {"indefinite length",
         {{0x30, 0x80, 0x02, 0x01, 0x01, 0x00}},
         "dialer::read_message - invalid LDAP message: its header gives a total of 2 bytes"},
    };
    for (const auto& r : rows) {
        // A new controller and acceptor per row, so no row sees a connection left by another.
        relay rel({r.a});
        EXPECT_EQ(rel.negotiate_error(), r.error) << r.label;
        // A failed negotiate keeps no connection: authenticate refuses at once.
        if (r.error != "<no error>") {
            EXPECT_NE(rel.authenticate_error().find("ntlm_acceptor::authenticate - no connection"),
                      std::string::npos)
                << r.label;
        }
    }
}

TEST(Acceptor, AuthenticateOutcomes)
{
    const bytes type2 = hvauth_test::type2();
    {
        // Result 49 is a refused login: it has an exception type of its own, with the full text in
        // what() and the short status in reason().
        relay r({{challenge_response(1, type2)}, {bind_response(2, 49, samba_refusal)}});
        r.acceptor->negotiate(hvauth_test::type1());
        try {
            r.acceptor->authenticate(hvauth_test::type3_unicode(u"TEST", u"alice"));
            FAIL() << "no refusal";
        } catch (const auth::login_refused& e) {
            EXPECT_EQ(std::string(e.what()),
                      "authorized::BindResponse - the result code is not success; (it is 49) "
                      "authentication FAILED; diagnostic message: " +
                          samba_refusal);
            EXPECT_EQ(e.reason(), "NT_STATUS_LOGON_FAILURE");
        }
        // rfind with position 0 tests for a prefix. A refusal is expected as INFO, not ERROR, and
        // as the last line logged.
        EXPECT_EQ(r.logger->lines.back().rfind("INFO owner/", 0), 0u);
        EXPECT_NE(
            r.logger->lines.back().find("LDAP bind authenticate response FAILURE: authorized::BindResponse"),
            std::string::npos);
    }
    {
        // Any other result code is a fault of the controller, not a refused login.
        relay r({{challenge_response(1, type2)}, {bind_response(2, 8, "strong auth required")}});
        r.acceptor->negotiate(hvauth_test::type1());
        EXPECT_EQ(r.authenticate_error(),
                  "authorized::BindResponse - the result code is not success; (it is 8) "
                  "authentication FAILED; diagnostic message: strong auth required");
    }
    {
        // The answer carries id 3 while the second request went out with 2, so it must not count
        // as this login's success.
        relay r({{challenge_response(1, type2)}, {bind_response(3, 0, "")}});
        r.acceptor->negotiate(hvauth_test::type1());
        EXPECT_EQ(r.authenticate_error(),
                  "authorized::MessageID - error, unexpected LDAP message id 3, instead of 2");
    }
    {
        // A second authenticate goes out with the next id on the same connection,
        // and a second negotiate is refused while the connection is open.
        relay r({{challenge_response(1, type2)},
                 {bind_response(2, 49, samba_refusal)},
                 {bind_response(3, 0, "")}});
        r.acceptor->negotiate(hvauth_test::type1());
        // Must fail before anything is sent: a request here would use up the answer meant for the
        // authenticate below.
        EXPECT_EQ(r.negotiate_error(), "ntlm_acceptor::negotiate - dialer is not null");
        EXPECT_THROW(r.acceptor->authenticate(hvauth_test::type3_unicode(u"", u"alice")),
                     auth::login_refused);
        EXPECT_EQ(r.acceptor->authenticate(hvauth_test::type3_unicode(u"", u"alice")).first, "alice");
        EXPECT_EQ(r.dc.connections(), 1);
    }
    {
        relay r({{challenge_response(1, type2)}, {bind_response(2, 0, "")}});
        r.acceptor->negotiate(hvauth_test::type1());
        EXPECT_EQ(r.authenticate_error(hvauth_test::type2()),
                  "parser::parse_type3 cannot parse non type3 messages (2");
        EXPECT_EQ(r.authenticate_error(bytes{}), "ntlm_acceptor::authenticate - input is empty");
    }
}

TEST(Acceptor, AFinishedConversationLeavesItsConnectionToTheNext)
{
    const bytes type2 = hvauth_test::type2();
    const auto logger = boost::make_shared<recording_logger>();
    // One login with an acceptor of its own that is gone when the lambda returns; a connection can
    // reach the next login only through the pool.
    const auto login = [&](auth::ntlm_info info, boost::shared_ptr<auth::connection_pool> pool,
                           const std::u16string& user) {
        auto a = auth::ntlm_factory::get(info, logger, "o", {}, pool);
        a->negotiate(hvauth_test::type1());
        try {
            return a->authenticate(hvauth_test::type3_unicode(u"", user)).first;
        } catch (const auth::login_refused& e) {
            return "NA " + e.reason();
        }
    };
    {
        // Success and refusal both leave a clean connection: three logins, one connection.
        fake_dc dc({{challenge_response(1, type2)},
                    {bind_response(2, 0, "")},
                    {challenge_response(1, type2)},
                    {bind_response(2, 49, "data 775")},
                    {challenge_response(1, type2)},
                    {bind_response(2, 0, "")}});
        auth::ntlm_info info;
        info.dc1addr = "127.0.0.1";
        info.dc1port = dc.port();
        auto pool = boost::make_shared<auth::connection_pool>();
        // Ids start at 1 again for each conversation, even on the reused connection, as the
        // script's 1, 2, 1, 2, 1, 2 requires.
        EXPECT_EQ(login(info, pool, u"alice"), "alice");
        EXPECT_EQ(login(info, pool, u"alice"), "NA NT_STATUS_ACCOUNT_LOCKED_OUT");
        EXPECT_EQ(login(info, pool, u"bob"), "bob");
        EXPECT_EQ(dc.connections(), 1);
        EXPECT_EQ(dc.requests().size(), 6u);
    }
    {
        // The controller closed the kept connection: the next login connects again.
        fake_dc dc({{challenge_response(1, type2)},
                    {bind_response(2, 0, ""), true},
                    {challenge_response(1, type2)},
                    {bind_response(2, 0, "")}});
        auth::ntlm_info info;
        info.dc1addr = "127.0.0.1";
        info.dc1port = dc.port();
        auto pool = boost::make_shared<auth::connection_pool>();
        EXPECT_EQ(login(info, pool, u"alice"), "alice");
        // The kept connection is dead by now; the login must notice that and dial again without an
        // error reaching the user.
        EXPECT_EQ(login(info, pool, u"bob"), "bob");
        EXPECT_EQ(dc.connections(), 2);
    }
    {
        // A conversation left after its challenge closes its connection.
        fake_dc dc(
            {{challenge_response(1, type2)}, {challenge_response(1, type2)}, {bind_response(2, 0, "")}});
        auth::ntlm_info info;
        info.dc1addr = "127.0.0.1";
        info.dc1port = dc.port();
        auto pool = boost::make_shared<auth::connection_pool>();
        // The acceptor is a temporary and dies at the end of this statement, after the challenge
        // and before any authenticate.
        auth::ntlm_factory::get(info, logger, "o", {}, pool)->negotiate(hvauth_test::type1());
        // A connection in mid-conversation must not be offered to another login, so the pool stays
        // empty.
        EXPECT_FALSE(pool->idle);
        EXPECT_EQ(login(info, pool, u"bob"), "bob");
        EXPECT_EQ(dc.connections(), 2);
    }
}

TEST(Acceptor, RefusalReasonByDataCode)
{
    // The codes are hexadecimal, and neither case nor leading zeros matter, so 0000052E equals
    // 52e; text without a code falls back to the plain logon failure.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"AcceptSecurityContext error, data 52e, v1db1", "NT_STATUS_LOGON_FAILURE"},
        {"AcceptSecurityContext error, data 775, v1db1", "NT_STATUS_ACCOUNT_LOCKED_OUT"},
        {"AcceptSecurityContext error, data 533, v1db1", "NT_STATUS_ACCOUNT_DISABLED"},
        {"AcceptSecurityContext error, data 532, v1db1", "NT_STATUS_PASSWORD_EXPIRED"},
        {"AcceptSecurityContext error, data 701, v1db1", "NT_STATUS_ACCOUNT_EXPIRED"},
        {"AcceptSecurityContext error, data 773, v1db1", "NT_STATUS_PASSWORD_MUST_CHANGE"},
        {"AcceptSecurityContext error, data 530, v1db1", "NT_STATUS_INVALID_LOGON_HOURS"},
        {"AcceptSecurityContext error, data 531, v1db1", "NT_STATUS_INVALID_WORKSTATION"},
        {"AcceptSecurityContext error, data 525, v1db1", "NT_STATUS_NO_SUCH_USER"},
        {"AcceptSecurityContext error, data 0000052E, v1db1", "NT_STATUS_LOGON_FAILURE"},
        {"no code at all", "NT_STATUS_LOGON_FAILURE"},
    };
    for (const auto& [diagnostic, reason] : rows)
        EXPECT_EQ(auth::refusal_reason(diagnostic), reason) << diagnostic;
}

TEST(Acceptor, ConnectionChoiceAndTimeouts)
{
    // Gives the error text of one negotiate; the limits can be shortened so that a timeout test
    // stays quick.
    const auto error_of = [](auth::ntlm_info info, auth::dialer_limits limits = {}) {
        auto a = auth::ntlm_factory::get(info, boost::make_shared<recording_logger>(), "o", limits);
        try {
            a->negotiate(hvauth_test::type1());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    // With just the second address set, the first is still demanded.
    auth::ntlm_info empty;
    empty.dc2addr = "127.0.0.1";
    EXPECT_EQ(error_of(empty), "dialer::dialer - server1 name cannot be empty");

    // Nothing listens on a port we just closed.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back; the socket never
    // listens, and a connect to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const unsigned short closed = ntohs(a.sin_port);
    ::close(s);

    auth::ntlm_info both;
    both.dc1addr = "127.0.0.1";
    both.dc1port = closed;
    // Both attempts are reported: the refused connect to the first server and the empty name of
    // the second, dc2addr being left unset.
    EXPECT_EQ(error_of(both),
              "dialer::dialer - cannot connect to configured LDAP servers. Error1: 'cannot connect "
              "to server: 127.0.0.1, port " +
                  std::to_string(closed) + ", error -1', error2: 'cannot resolve server name: '");

    // The first refuses, the second answers: the conversation goes on.
    fake_dc dc({{challenge_response(1, hvauth_test::type2())}});
    auth::ntlm_info second = both;
    second.dc2addr = "127.0.0.1";
    // With port 40000 this is 105536, and taking the low 16 bits gives 40000 again.
    second.dc2port = dc.port() + 65536; // only the low 16 bits reach the socket
    EXPECT_EQ(error_of(second), "<no error>");

    // A controller that never answers is given up on.
    fake_dc silent({{{}, false, true}});
    auth::ntlm_info quiet;
    quiet.dc1addr = "127.0.0.1";
    quiet.dc1port = silent.port();
    auth::dialer_limits limits;
    limits.recv_timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(error_of(quiet, limits),
              "dialer::dialer - cannot recv data, no answer from the domain controller within 200 ms");
}

} // namespace
