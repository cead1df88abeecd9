#pragma once

// One NTLM conversation as Squid's helper lines: "YR <type1>" and "KK <type3>"
// in, "TT <type2>", "AF <user>" or "NA <reason>" out; every other failure is
// raised for the caller to answer "BH critical error: ...".

#include "hvauth/acceptor.h"
#include "hvauth/logger.h"

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>

namespace auth {

class iwrapper {
public:
    // One request line (without its line break) in, one reply line out.
    virtual std::string process(const std::string& line) = 0;
    virtual ~iwrapper() = default;
};

// Builds the acceptor of each new conversation; tests hand in their own.
using acceptor_maker = std::function<boost::shared_ptr<acceptor>(
    const wrapper_info& info, boost::shared_ptr<ilogger> logger, const std::string& owner)>;

class wrapper : public iwrapper {
public:
    wrapper(const wrapper_info& info, boost::shared_ptr<ilogger> logger, acceptor_maker maker);
    ~wrapper() override;

    std::string process(const std::string& line) override;
    const std::string& name() const { return name_; }

private:
    wrapper_info info_;
    boost::shared_ptr<acceptor> acceptor_;
    boost::shared_ptr<ilogger> logger_;
    std::string name_;
    acceptor_maker maker_;
};

struct wrapper_factory {
    static boost::shared_ptr<iwrapper> get(const wrapper_info& info, boost::shared_ptr<ilogger> logger,
                                           acceptor_maker maker = {});
};

// "critical error: " + text without CR and LF: the one failure reply of both modes.
std::string critical_error_reply(const std::string& text);

// A request line as it may appear in errors and the log: lines longer than 16
// characters are cut there with their length, so no client message gets written out.
std::string quoted_line(const std::string& line);

} // namespace auth
