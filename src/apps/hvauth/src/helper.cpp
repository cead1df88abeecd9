/*
 * Answers Squid line by line: a request is read from the input, handed to one conversation object,
 * and its reply is written and flushed before the next read. That object lives for the whole loop,
 * so what a YR line sets up is there for the KK line after it.
 */
#include "hvauth/helper.h"

#include <boost/make_shared.hpp>
#include <cctype>
#include <iostream>

namespace auth {

helper::helper(boost::shared_ptr<ilogger> logger, std::istream& in, std::ostream& out, acceptor_maker maker)
    : logger_(std::move(logger)), in_(in), out_(out), maker_(std::move(maker))
{
}

void helper::run(const std::string& dc1addr, const std::uint64_t& dc1port, const std::string& dc2addr,
                 const std::uint64_t& dc2port, bool keepdomain)
{
    wrapper_info info;
    info.dc1addr = dc1addr;
    info.dc1port = dc1port;
    info.dc2addr = dc2addr;
    info.dc2port = dc2port;
    info.keepdomain = keepdomain;
    auto conversation = wrapper_factory::get(info, logger_, maker_);
    for (;;) {
        try {
            // A fresh line each time: a read at the end of input leaves it empty.
            std::string line;
            std::getline(in_, line);
            if (line.empty())
                break;
            // toupper is undefined for negative values, which a plain char may hold, hence the
            // casts; "qq" ends the loop too.
            if (line.size() >= 2 && std::toupper(static_cast<unsigned char>(line[0])) == 'Q' &&
                std::toupper(static_cast<unsigned char>(line[1])) == 'Q')
                break;
            out_ << conversation->process(line) << '\n';
            out_.flush();
        } catch (const std::exception& e) {
            // A failed request still gets one reply line, and the loop goes on.
            logger_->error("helper", e.what());
            out_ << "BH " << critical_error_reply(e.what()) << '\n';
            out_.flush();
        }
    }
}

boost::shared_ptr<ihelper> helper_factory::get(boost::shared_ptr<ilogger> logger)
{
    return boost::make_shared<helper>(std::move(logger), std::cin, std::cout);
}

} // namespace auth
