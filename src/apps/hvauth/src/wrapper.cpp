/*
 * Turns Squid's request lines into reply lines for one conversation. A YR line creates an
 * acceptor, whose challenge goes back as TT; the KK line that follows needs that acceptor and ends
 * in AF with the user or NA with a reason. Other failures leave process() as exceptions, for the
 * caller to report.
 */
#include "hvauth/wrapper.h"

#include "hvauth/base64.h"

#include <boost/make_shared.hpp>
#include <cstdint>

namespace auth {

namespace {

// The Base64 form of "NTLMSSP\0", the signature every NTLM message starts with.
constexpr std::string_view ntlm_prefix = "TlRMTVNTUAA";
constexpr std::size_t quoted_limit = 16;

bool starts_with(const std::string& line, std::string_view prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string critical_error_reply(const std::string& text)
{
    std::string reply = "critical error: ";
    // A line break inside the text would split the reply, and Squid reads one line per reply.
    for (const char c : text)
        if (c != '\r' && c != '\n')
            reply += c;
    return reply;
}

std::string quoted_line(const std::string& line)
{
    // A line of 20 characters shows its first 16, followed by the full length of 20.
    if (line.size() <= quoted_limit)
        return "'" + line + "'";
    return "'" + line.substr(0, quoted_limit) + "...' (" + std::to_string(line.size()) + " characters)";
}

wrapper::wrapper(const wrapper_info& info, boost::shared_ptr<ilogger> logger, acceptor_maker maker)
    : info_(info), logger_(std::move(logger)), name_(std::to_string(reinterpret_cast<std::uintptr_t>(this))),
      maker_(std::move(maker))
{
    // The pool is held by the lambda, so the acceptors this wrapper makes one after another share
    // it and can reuse a connection.
    if (!maker_)
        maker_ = [pool = boost::make_shared<connection_pool>()](
                     const wrapper_info& i, boost::shared_ptr<ilogger> l, const std::string& owner) {
            return ntlm_factory::get(i, std::move(l), owner, {}, pool);
        };
}

wrapper::~wrapper()
{
    acceptor_.reset();
    try {
        logger_->info(name_, "wrapper destructed");
    } catch (...) {
        // Nothing more can be reported from a destructor.
    }
}

std::string wrapper::process(const std::string& line)
{
    const bool yr = starts_with(line, "YR ");
    const bool kk = starts_with(line, "KK ");
    // The KK message holds the login's answer to the challenge, so just its length is logged.
    if (kk)
        logger_->debug(name_, "SQUID >>> AUTH: KK " + std::to_string(line.size() - 3));
    else if (yr)
        logger_->debug(name_, "SQUID >>> AUTH: " + line);
    else
        logger_->debug(name_, "SQUID >>> AUTH: " + quoted_line(line));

    std::string reply;
    if (yr) {
        const std::string blob = line.substr(3);
        // Dropped first, so that after a refused blob a KK line finds no acceptor instead of the
        // previous one.
        acceptor_.reset();
        // The prefix's eleven characters carry 66 bits: the signature's 64 and the top two of the
        // next byte, which are zero for message types 1 to 3.
        if (!starts_with(blob, ntlm_prefix))
            throw std::runtime_error("kerberos acceptor is not implemented");
        acceptor_ = maker_(info_, logger_, name_);
        const bytes type2 = acceptor_->negotiate(base64::decoder{}.decode(blob));
        reply = "TT " + base64::encoder{}.encode(type2);
    } else if (kk) {
        if (!acceptor_)
            throw std::runtime_error("panic: unexpected KK request when acceptor is NULL");
        try {
            auto [creds, output] = acceptor_->authenticate(base64::decoder{}.decode(line.substr(3)));
            if (!output.empty())
                throw std::runtime_error("panic: non empty output after successful NTLM authentication");
            // AF has to be followed by a user name.
            if (creds.empty())
                throw std::runtime_error("panic: empty creds upon successful NTLM authentication");
            reply = "AF " + creds;
        } catch (const login_refused& refused) {
            // Bad credentials are Squid's "NA": the browser asks the user again.
            reply = "NA " + refused.reason();
        }
    } else {
        throw std::runtime_error("unexpected input from squid " + quoted_line(line));
    }
    logger_->debug(name_, "AUTH >>>> SQUID: " + reply);
    return reply;
}

boost::shared_ptr<iwrapper> wrapper_factory::get(const wrapper_info& info, boost::shared_ptr<ilogger> logger,
                                                 acceptor_maker maker)
{
    auto w = boost::make_shared<wrapper>(info, logger, std::move(maker));
    logger->info(w->name(), "wrapper constructed");
    return w;
}

} // namespace auth
