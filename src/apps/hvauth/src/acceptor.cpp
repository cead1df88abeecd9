/*
 * Wraps a client's NTLM messages in LDAP bind requests, sends them over one connection and unwraps
 * the controller's answers. ntlm_acceptor::negotiate must come first: it takes the pooled
 * connection or dials a new one, and keeps it in dialer_ once a challenge has been read.
 * authenticate then uses that same connection, since the second bind continues the first. Answers
 * pass through read_sequence and read_bind_response into challenge or authorized, which raise on
 * an answer they do not accept. message_id_ goes up before each bind and ties answer to request,
 * while reusable_ decides whether the destructor returns the connection to the pool.
 */
#include "hvauth/acceptor.h"

#include "hvauth/asn1.h"
#include "hvauth/base64.h"
#include "hvauth/ntlm.h"

#include <boost/make_shared.hpp>
#include <cctype>
#include <map>
#include <mutex>

namespace auth {

namespace {

// Whole identifier bytes, compared directly with element::tag: class in the top two bits, 0x20 for
// constructed, the number below. So 0x61 is application class 0x40 + 0x20 + 1, 0xA3 is context
// class 0x80 + 0x20 + 3, and 0x87 is context number 7 without the constructed bit.
constexpr std::uint8_t tag_integer = 0x02;
constexpr std::uint8_t tag_enumerated = 0x0A;
constexpr std::uint8_t tag_sequence = 0x30;
constexpr std::uint8_t tag_bind_request = 0x60;
constexpr std::uint8_t tag_bind_response = 0x61;
constexpr std::uint8_t tag_sasl_credentials = 0xA3;
constexpr std::uint8_t tag_server_sasl_creds = 0x87;

// The first bind must end in saslBindInProgress and the second in success; invalid credentials is
// the one failure treated as a refused login.
constexpr std::uint64_t result_success = 0;
constexpr std::uint64_t result_invalid_credentials = 49;
constexpr std::uint64_t result_sasl_bind_in_progress = 14;

// The NTLM messages are the SASL credentials as they are, without SPNEGO framing.
struct negotiate {
    // Hands back the argument itself, so the result is valid only as long as type1 is.
    static const bytes& spnego_pack(const bytes& type1) { return type1; }
};
struct authenticate {
    static const bytes& spnego_pack(const bytes& type3) { return type3; }
};

// Shortest big-endian form of an unsigned value: 300 gives 01 2C. The loop body runs before its
// test, so 0 still gives one byte, as BER requires.
bytes ber_integer(std::uint64_t value)
{
    bytes out;
    do {
        out.insert(out.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    // BER integers are signed. Without the extra zero byte, 128 would go out as 80 and be read as
    // -128; it goes out as 00 80.
    if (out.front() & 0x80)
        out.insert(out.begin(), 0x00);
    return out;
}

bytes join(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string text(const bytes& b)
{
    return std::string(b.begin(), b.end());
}

// For log lines only; the encoder adds no line breaks, so a record stays on one line.
std::string to_base64(const bytes& b)
{
    return base64::encoder{}.encode(b);
}

// Opens the outer SEQUENCE of an LDAP message and returns a reader over its contents, which starts
// at the messageID.
boost::shared_ptr<asn1::ireader> read_sequence(const bytes& message)
{
    auto reader = asn1::reader_factory::get(message);
    asn1::element e;
    if (!reader->read(e))
        throw std::runtime_error("read_sequence - cannot read sequence element");
    if (e.tag != tag_sequence)
        throw std::runtime_error("read_sequence - element is not a constructed sequence");
    return asn1::reader_factory::get(e.value);
}

// Walks what follows the BindResponse, such as controls. The values are dropped, but a malformed
// element raises, so even an answer with a good result code fails on a broken tail.
void skip_rest(boost::shared_ptr<asn1::ireader>& reader)
{
    asn1::element e;
    while (reader->read(e)) {
    }
}

struct bind_result {
    std::uint64_t code = 0;
    std::string diagnostic;
    boost::shared_ptr<asn1::ireader> rest; // the BindResponse after diagnosticMessage
};

// messageID and the head of the BindResponse, shared by both steps; `who`
// names the step in the texts ("challenge" or "authorized").
bind_result read_bind_response(boost::shared_ptr<asn1::ireader>& message, std::uint64_t expected_id,
                               const std::string& who)
{
    const std::uint64_t id = asn1::read_numeric(message, tag_integer);
    // Keeps an answer to some other request from being taken for this bind. In one conversation
    // negotiate expects 1 and the authenticate after it expects 2.
    if (id != expected_id)
        throw std::runtime_error(who + "::MessageID - error, unexpected LDAP message id " +
                                 std::to_string(id) + ", instead of " + std::to_string(expected_id));
    asn1::element e;
    if (!message->read(e))
        throw std::runtime_error(who + "::LDAPMessage - there is no tlv for BindResponse");
    if (e.tag != tag_bind_response)
        throw std::runtime_error(who + "::LDAPMessage - BindResponse tag is invalid");
    bind_result r;
    r.rest = asn1::reader_factory::get(e.value);
    // These three reads follow the fixed field order of the response; matchedDN is read only to
    // reach the diagnostic behind it.
    r.code = asn1::read_numeric(r.rest, tag_enumerated);
    asn1::read_octet_string(r.rest); // matchedDN
    r.diagnostic = text(asn1::read_octet_string(r.rest));
    return r;
}

// What the negotiate step expects back: saslBindInProgress and the challenge.
struct challenge {
    std::uint64_t message_id = 0;
    bytes sasl_creds;

    void LDAPMessage(boost::shared_ptr<asn1::ireader> message)
    {
        bind_result r = read_bind_response(message, message_id, "challenge");
        // Plain success is refused here too: without a bind in progress there is no challenge to
        // pass to the client.
        if (r.code != result_sasl_bind_in_progress)
            throw std::runtime_error("challenge::BindResponse - the result code is not saslBindInProgress; "
                                     "authentication failed (cannot get Type 2 NTLM response for Type 1 NTLM "
                                     "request; diagnostic message: " +
                                     r.diagnostic);
        // The credentials must come directly after the diagnostic; a different optional field in
        // that place is an error.
        asn1::element e;
        if (!r.rest->read(e))
            throw std::runtime_error("challenge::BindResponse - SASL creds are not present in bind response");
        if (e.tag != tag_server_sasl_creds) {
            std::string t = "challenge::BindResponse - tlv tag for SASL creds is not ";
            t += static_cast<char>(tag_server_sasl_creds);
            t += " but ";
            t += static_cast<char>(e.tag);
            throw std::runtime_error(t);
        }
        sasl_creds = std::move(e.value);
        skip_rest(message);
    }
};

// Judges the answer to the second bind: returning normally means the controller accepted the
// login, and every other outcome is an exception.
struct authorized {
    std::uint64_t message_id = 0;

    void LDAPMessage(boost::shared_ptr<asn1::ireader> message)
    {
        const bind_result r = read_bind_response(message, message_id, "authorized");
        if (r.code != result_success) {
            const std::string t = "authorized::BindResponse - the result code is not success; (it is " +
                                  std::to_string(r.code) +
                                  ") authentication FAILED; diagnostic message: " + r.diagnostic;
            // Only code 49 is a verdict on the login. Another code, such as 14 at this step, is
            // raised as a plain fault.
            if (r.code == result_invalid_credentials)
                throw login_refused(t, refusal_reason(r.diagnostic));
            throw std::runtime_error(t);
        }
        skip_rest(message);
    }
};

} // namespace

// For "error, data 52e, v4563" the scan starts after "data ", stops at the comma and looks up
// "52e". A text without "data " or with an unlisted code falls back to the general logon failure.
std::string refusal_reason(const std::string& diagnostic)
{
    // The documented AD data codes of a refused login (hexadecimal).
    static const std::map<std::string, std::string> codes = {
        {"525", "NT_STATUS_NO_SUCH_USER"},         {"52e", "NT_STATUS_LOGON_FAILURE"},
        {"530", "NT_STATUS_INVALID_LOGON_HOURS"},  {"531", "NT_STATUS_INVALID_WORKSTATION"},
        {"532", "NT_STATUS_PASSWORD_EXPIRED"},     {"533", "NT_STATUS_ACCOUNT_DISABLED"},
        {"568", "NT_STATUS_TOO_MANY_CONTEXT_IDS"}, {"701", "NT_STATUS_ACCOUNT_EXPIRED"},
        {"773", "NT_STATUS_PASSWORD_MUST_CHANGE"}, {"775", "NT_STATUS_ACCOUNT_LOCKED_OUT"},
    };
    const auto at = diagnostic.find("data ");
    if (at != std::string::npos) {
        std::string code;
        // Lower case, because the keys are: "52E" must find "52e".
        for (std::size_t i = at + 5;
             i < diagnostic.size() && std::isxdigit(static_cast<unsigned char>(diagnostic[i])); ++i)
            code += static_cast<char>(std::tolower(static_cast<unsigned char>(diagnostic[i])));
        // Leading zeros go, so "0000052e" matches as well; the last digit stays even when it is 0.
        while (code.size() > 1 && code.front() == '0')
            code.erase(code.begin());
        if (const auto found = codes.find(code); found != codes.end())
            return found->second;
    }
    return "NT_STATUS_LOGON_FAILURE";
}

// Built from the inside out, because each element's length is known only when its content is
// complete: mechanism and credentials, then the bind, then the message with its id.
bytes ldap_bind_request(std::uint64_t message_id, const bytes& credentials)
{
    auto w = asn1::writer_factory::get();
    static const bytes mechanism = {'G', 'S', 'S', '-', 'S', 'P', 'N', 'E', 'G', 'O'};
    const bytes sasl = w->write(tag_sasl_credentials, join({w->write(asn1::tags::octetstring, mechanism),
                                                            w->write(asn1::tags::octetstring, credentials)}));
    // Protocol version 3 and an empty bind name: with SASL the identity travels in the
    // credentials.
    const bytes bind = w->write(tag_bind_request, join({w->write(tag_integer, bytes{0x03}),
                                                        w->write(asn1::tags::octetstring, bytes{}), sasl}));
    return w->write(tag_sequence, join({w->write(tag_integer, ber_integer(message_id)), bind}));
}

// Opens no connection; that waits until negotiate has a message to send.
ntlm_acceptor::ntlm_acceptor(const ntlm_info& info, boost::shared_ptr<ilogger> logger, std::string name,
                             const dialer_limits& limits, boost::shared_ptr<connection_pool> pool)
    : dc1addr_(info.dc1addr), dc1port_(info.dc1port), dc2addr_(info.dc2addr), dc2port_(info.dc2port),
      keepdomain_(info.keepdomain), logger_(std::move(logger)), name_(std::move(name)), limits_(limits),
      pool_(std::move(pool))
{
}

ntlm_acceptor::~ntlm_acceptor()
{
    try {
        logger_->debug(name_, "ntlm_authenticator destructed");
    } catch (...) {
        // A failing log line must not stop the connection from closing.
    }
    // Only a connection whose last bind was answered cleanly is handed on; a
    // conversation left half-way or a fault closes it.
    if (pool_ && reusable_)
        pool_->idle = std::move(dialer_);
}

// The counter is shared by the whole process and guarded by the mutex, so concurrent callers get
// different numbers, starting at "1".
std::string ntlm_acceptor::next_instance()
{
    static std::uint64_t s_instance = 0;
    static std::mutex s_cs;
    const std::lock_guard lock(s_cs);
    return std::to_string(++s_instance);
}

bytes ntlm_acceptor::bind_request(const bytes& credentials) const
{
    return ldap_bind_request(message_id_, credentials);
}

bytes ntlm_acceptor::negotiate(const bytes& type1)
{
    if (type1.empty())
        throw std::runtime_error("ntlm_acceptor::negotiate - input is empty");
    // An acceptor serves one successful negotiate; a second would replace the connection on which
    // a bind is pending.
    if (dialer_)
        throw std::runtime_error("ntlm_acceptor::negotiate - dialer is not null");
    // Held locally until the challenge is unwrapped. If a step throws, dialer_ stays null,
    // authenticate refuses to run and the connection is not pooled again.
    boost::shared_ptr<dialer> connection;
    if (pool_)
        connection = std::move(pool_->idle);
    // Remembered now, because only a connection from the pool earns a second attempt.
    const bool reused = static_cast<bool>(connection);
    if (!reused)
        connection = boost::make_shared<dialer>(dc1addr_, dc1port_, dc2addr_, dc2port_, limits_);
    ++message_id_;
    // Before "::" only types and namespaces are looked up, so this names the struct above and not
    // the member function.
    const bytes request = bind_request(negotiate::spnego_pack(type1));
    logger_->debug(name_, "LDAP bind negotiate request (type1 embedded): " + to_base64(request));
    bytes response;
    try {
        response = exchange(*connection, request);
    } catch (const std::exception& e) {
        // On a connection just opened, the failure is a real fault and goes to the caller.
        if (!reused)
            throw;
        // The controller may have closed the idle connection: once more on a new one.
        logger_->debug(name_, std::string("kept connection failed, connecting again: ") + e.what());
        connection = boost::make_shared<dialer>(dc1addr_, dc1port_, dc2addr_, dc2port_, limits_);
        // The same request with the same id is sent again, and a failure here is final, so there
        // is no endless retry.
        response = exchange(*connection, request);
    }
    logger_->debug(name_, "LDAP bind negotiate response (type2 embedded): " + to_base64(response));
    challenge c;
    c.message_id = message_id_;
    c.LDAPMessage(read_sequence(response));
    if (c.sasl_creds.empty())
        throw std::runtime_error("challenge::extract - empty NTLM Type3 challenge after extraction");
    logger_->debug(name_, "unwrapped type2 from LDAP bind response: " + to_base64(c.sasl_creds));
    // From here on authenticate may run.
    dialer_ = std::move(connection);
    return std::move(c.sasl_creds);
}

bytes ntlm_acceptor::exchange(dialer& connection, const bytes& request)
{
    connection.send(request);
    return connection.read_message();
}

std::pair<std::string, bytes> ntlm_acceptor::authenticate(const bytes& type3)
{
    if (type3.empty())
        throw std::runtime_error("ntlm_acceptor::authenticate - input is empty");
    if (!dialer_)
        throw std::runtime_error("ntlm_acceptor::authenticate - no connection to a domain controller: the "
                                 "negotiate step did not succeed");
    ++message_id_;
    const bytes request = bind_request(authenticate::spnego_pack(type3));
    // The request carries the client's authenticate message: only its size is logged.
    logger_->debug(name_,
                   "LDAP bind authenticate request (type3 embedded): " + std::to_string(request.size()));
    // Cleared before any traffic: if sending or reading throws, the destructor must not pool a
    // connection whose answer may still be under way.
    reusable_ = false;
    dialer_->send(request);
    const bytes response = dialer_->read_message();
    logger_->debug(name_, "LDAP bind authenticate response (auth result embedded): " + to_base64(response));
    try {
        authorized a;
        a.message_id = message_id_;
        try {
            a.LDAPMessage(read_sequence(response));
        } catch (const login_refused&) {
            reusable_ = true; // a refused bind leaves the connection ready for the next
            throw;
        }
        // Set before type 3 is parsed, so a name that cannot be read fails the login without
        // costing the connection.
        reusable_ = true;
        ntlm::AUTHENTICATE_MESSAGE message;
        std::string domain, workstation, user;
        // The user name is taken from the client's own message, and only after the controller has
        // accepted it.
        ntlm::parser::parse_type3(type3, message, domain, workstation, user);
        // With keepdomain, domain CORP and user anna give CORP\anna; an empty domain gives anna
        // without a backslash.
        std::string creds = keepdomain_ && !domain.empty() ? domain + "\\" + user : user;
        logger_->info(name_, "LDAP bind authenticate response SUCCESS: " + creds);
        return {std::move(creds), bytes{}};
    } catch (const std::exception& e) {
        logger_->info(name_, std::string("LDAP bind authenticate response FAILURE: ") + e.what());
        // Rethrows the original object, so a login_refused is still one for the caller after being
        // logged.
        throw;
    }
}

boost::shared_ptr<acceptor> ntlm_factory::get(const ntlm_info& info, boost::shared_ptr<ilogger> logger,
                                              const std::string& owner, const dialer_limits& limits,
                                              boost::shared_ptr<connection_pool> pool)
{
    // The instance number makes log names distinct within one owner, as in "owner/1" and
    // "owner/2". The logger is copied, not moved, because it is used again below.
    auto a = boost::make_shared<ntlm_acceptor>(info, logger, owner + "/" + ntlm_acceptor::next_instance(),
                                               limits, std::move(pool));
    logger->debug(a->name(), "ntlm_authenticator constructed");
    return a;
}

} // namespace auth
