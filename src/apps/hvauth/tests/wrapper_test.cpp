/*
 * Checks the text protocol spoken with squid at two levels: single lines through a wrapper, and
 * whole input streams through the helper loop. A scripted acceptor is injected through the factory
 * callback; it carries a number and enters itself in a shared list, so a test can see which
 * acceptor answered and when one was destroyed. A YR line opens a conversation and yields TT, a KK
 * line continues it and yields AF or NA, and failures come back as BH. The acceptor is kept
 * between lines, so the order of the lines decides the replies.
 */
#include "hvauth/base64.h"
#include "hvauth/helper.h"
#include "hvauth/ntlm.h"
#include "hvauth/wrapper.h"
#include "ntlm_messages.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using hvauth_test::bytes;

// Keeps each log call as one string, level first, in call order, so that tests can search the
// whole text or look at the first and last entry.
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
    std::string all() const
    {
        std::string s;
        for (const auto& l : lines)
            s += l + "\n";
        return s;
    }
    std::vector<std::string> lines;
};

// Answers like a controller would, without one: a fixed challenge, and the
// user of the type 3 message unless its user is "wrong" (refused) or "fault".
class scripted_acceptor : public auth::acceptor {
public:
    explicit scripted_acceptor(int id, std::vector<int>& alive) : id_(id), alive_(alive)
    {
        alive_.push_back(id);
    }
    // The ids come from a counter that only goes up, so this removes exactly the entry made by
    // this object.
    ~scripted_acceptor() override { std::erase(alive_, id_); }
    bytes negotiate(const bytes& type1) override
    {
        // The short token in the tests has 11 base64 characters, at most 8 bytes, and so ends
        // here. The line break in the text is deliberate: the BH reply must lose it to stay one
        // line, while the log keeps it.
        if (type1.size() < 12)
            throw std::runtime_error("negotiate failed\r\nsecond line");
        return hvauth_test::type2();
    }
    std::pair<std::string, bytes> authenticate(const bytes& type3) override
    {
        ntlm::AUTHENTICATE_MESSAGE m;
        std::string domain, workstation, user;
        ntlm::parser::parse_type3(type3, m, domain, workstation, user);
        // The second argument is the status that the tests expect after "NA "; a plain
        // runtime_error, as for "fault", becomes a BH reply instead.
        if (user == "wrong")
            throw auth::login_refused("refused", "NT_STATUS_LOGON_FAILURE");
        if (user == "fault")
            throw std::runtime_error("dialer::dialer - cannot recv data, error -1");
        // The id in the name shows which acceptor answered: the first one made gives "user-1".
        return {"user-" + std::to_string(id_), {}};
    }

private:
    int id_;
    std::vector<int>& alive_;
};

// One wrapper with its scripted acceptors. The factory callback captures this object's address, so
// a conversation must stay where it was built.
struct conversation {
    conversation()
        : logger(boost::make_shared<recording_logger>()),
          wrapper(auth::wrapper_factory::get(
              {}, logger,
              [this](const auth::wrapper_info&, boost::shared_ptr<auth::ilogger>, const std::string&) {
                  return boost::make_shared<scripted_acceptor>(++made, alive);
              }))
    {
    }
    // The reply, or "BH " and the error as both modes send it.
    std::string send(const std::string& line)
    {
        try {
            return wrapper->process(line);
        } catch (const std::exception& e) {
            return "BH " + auth::critical_error_reply(e.what());
        }
    }
    // Declaration order matters here. The counter, the list and the logger must exist before the
    // wrapper is built, and the wrapper is destroyed first, while the list that a dying acceptor
    // erases itself from is still there.
    int made = 0;
    std::vector<int> alive;
    boost::shared_ptr<recording_logger> logger;
    boost::shared_ptr<auth::iwrapper> wrapper;
};

std::string b64(const bytes& b)
{
    return auth::base64::encoder{}.encode(b);
}

// A KK line whose type 3 message carries this user, which is what selects the scripted acceptor's
// answer.
std::string kk(const std::string& user)
{
    return "KK " + b64(hvauth_test::type3(bytes{}, bytes(user.begin(), user.end()), bytes{}, 0x00088206));
}

const std::string yr = "YR " + b64(hvauth_test::type1());
// The expected reply to yr: the acceptor's challenge is the same type2() message, so the two must
// encode alike.
const std::string tt = "TT " + b64(hvauth_test::type2());

TEST(LineProtocol, ConversationTable)
{
    // 42 characters in all. Long input is quoted in the error by its first 16 characters, here
    // "YR" and 14 times x, followed by the full length.
    const std::string long_line = "YR" + std::string(40, 'x');
    struct step {
        std::string line;
        std::string reply;
        std::vector<int> alive; // acceptors alive afterwards
    };
    // The rows share one wrapper, so each starts from the state the row before left, and moving
    // one changes the results after it. For example, the third YR that reaches the factory makes
    // acceptor 3, which stays alive although its negotiate failed; the kerberos row then drops it
    // without making another, so the next KK finds no acceptor.
    const std::vector<step> steps = {
        {kk("alice"), "BH critical error: panic: unexpected KK request when acceptor is NULL", {}},
        {yr, tt, {1}},
        {kk("alice"), "AF user-1", {1}},
        {kk("again"), "AF user-1", {1}}, // a further KK goes to the same acceptor
        {kk("wrong"), "NA NT_STATUS_LOGON_FAILURE", {1}},
        {kk("fault"), "BH critical error: dialer::dialer - cannot recv data, error -1", {1}},
        {yr, tt, {2}}, // the old conversation ends before the new one starts
        {"YR TlRMTVNTUAA", "BH critical error: negotiate failedsecond line", {3}},
        {"YR YIIGmQYGKwYBBQUCoIIGjTCCBomg", "BH critical error: kerberos acceptor is not implemented", {}},
        {kk("alice"), "BH critical error: panic: unexpected KK request when acceptor is NULL", {}},
        {"YR ", "BH critical error: kerberos acceptor is not implemented", {}},
        {"YR", "BH critical error: unexpected input from squid 'YR'", {}},
        {"yr " + yr.substr(3),
         "BH critical error: unexpected input from squid 'yr TlRMTVNTUAABA...' (47 characters)",
         {}},
        {"KK", "BH critical error: unexpected input from squid 'KK'", {}},
        {"\r", "BH critical error: unexpected input from squid ''", {}},
        {"", "BH critical error: unexpected input from squid ''", {}},
        {long_line,
         "BH critical error: unexpected input from squid 'YRxxxxxxxxxxxxxx...' (42 characters)",
         {}},
    };
    conversation c;
    for (const auto& s : steps) {
        EXPECT_EQ(c.send(s.line), s.reply) << s.line;
        EXPECT_EQ(c.alive, s.alive) << s.line;
    }
}

TEST(LineProtocol, LogNeverHoldsTheAuthenticateMessage)
{
    conversation c;
    c.send(yr);
    const std::string line = kk("alice");
    c.send(line);
    // A lower-case command is refused and quoted in the error. At 16 characters the quote shows 13
    // of the token, fewer than the 30 searched for below.
    c.send("kk " + line.substr(3));
    const std::string log = c.logger->all();
    // The log gives the length of the token without the three characters of "KK ", in place of its
    // text.
    EXPECT_NE(log.find("SQUID >>> AUTH: KK " + std::to_string(line.size() - 3)), std::string::npos) << log;
    EXPECT_EQ(log.find(line.substr(3, 30)), std::string::npos) << log;
    EXPECT_NE(log.find("AUTH >>>> SQUID: AF user-1"), std::string::npos);
    // Cuts out the word between "INFO " (5 characters) and the next space, the wrapper's name,
    // which must consist of digits.
    const std::string name = c.logger->lines.front().substr(5, c.logger->lines.front().find(' ', 5) - 5);
    EXPECT_EQ(c.logger->lines.front(), "INFO " + name + " wrapper constructed");
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos);
    // Dropping this reference must destroy the wrapper at once. The conversation holds the logger
    // too, so the last entry can still be read.
    c.wrapper.reset();
    EXPECT_EQ(c.logger->lines.back(), "INFO " + name + " wrapper destructed");
}

// Feeds the input to a new helper and returns what it wrote; the logger parameter is replaced with
// a new one for the caller to inspect.
std::string run_helper(const std::string& input, boost::shared_ptr<recording_logger>& logger)
{
    std::istringstream in(input);
    std::ostringstream out;
    // Declared before the helper so that they outlive it: its acceptors erase themselves from the
    // list when destroyed.
    int made = 0;
    std::vector<int> alive;
    logger = boost::make_shared<recording_logger>();
    auth::helper h(logger, in, out,
                   [&](const auth::wrapper_info&, boost::shared_ptr<auth::ilogger>, const std::string&) {
                       return boost::make_shared<scripted_acceptor>(++made, alive);
                   });
    // The scripted factory ignores its arguments, so these connection values do not affect the
    // replies.
    h.run("dc", 389, "", 389, false);
    return out.str();
}

TEST(HelperLoop, OneReplyPerLineUntilEmptyQQOrEnd)
{
    struct row {
        std::string label;
        std::string input;
        std::string output;
    };
    // Each row gets its own helper and counter, so numbering restarts and the first acceptor is
    // "user-1" again. Where a row goes on with a YR after the ending line, the missing second TT
    // proves that the loop stopped reading.
    const std::vector<row> rows = {
        {"conversation", yr + "\n" + kk("alice") + "\n", tt + "\nAF user-1\n"},
        {"last line without line feed", yr + "\n" + kk("alice"), tt + "\nAF user-1\n"},
        {"QQ ends", "QQ\n" + yr + "\n", ""},
        {"qQ ends whatever follows", "qQfoo\n" + yr + "\n", ""},
        {"single Q is a request", "Q\n", "BH critical error: unexpected input from squid 'Q'\n"},
        {"empty line ends", yr + "\n\n" + yr + "\n", tt + "\n"},
        {"CR alone is a request", "\r\n", "BH critical error: unexpected input from squid ''\n"},
        {"after BH the same wrapper serves on", yr + "\nbad\n" + kk("alice") + "\n",
         tt + "\nBH critical error: unexpected input from squid 'bad'\nAF user-1\n"},
        {"nothing at all", "", ""},
    };
    for (const auto& r : rows) {
        boost::shared_ptr<recording_logger> logger;
        EXPECT_EQ(run_helper(r.input, logger), r.output) << r.label;
    }
    // The error log line keeps the text unchanged, line breaks included.
    boost::shared_ptr<recording_logger> logger;
    EXPECT_EQ(run_helper("YR TlRMTVNTUAA\n", logger), "BH critical error: negotiate failedsecond line\n");
    EXPECT_NE(logger->all().find("ERROR helper negotiate failed\r\nsecond line"), std::string::npos);
}

} // namespace
