#pragma once

// Helper mode: Squid's request lines on standard input, one reply line each on
// standard output, until an empty line, a "QQ" line or the end of input.

#include "hvauth/logger.h"
#include "hvauth/wrapper.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace auth {

class ihelper {
public:
    virtual ~ihelper() = default;
    virtual void run(const std::string& dc1addr, const std::uint64_t& dc1port, const std::string& dc2addr,
                     const std::uint64_t& dc2port, bool keepdomain) = 0;
};

class helper : public ihelper {
public:
    // The streams and the acceptor maker are seams for tests; the program uses the defaults.
    helper(boost::shared_ptr<ilogger> logger, std::istream& in, std::ostream& out, acceptor_maker maker = {});

    void run(const std::string& dc1addr, const std::uint64_t& dc1port, const std::string& dc2addr,
             const std::uint64_t& dc2port, bool keepdomain) override;

private:
    boost::shared_ptr<ilogger> logger_;
    std::istream& in_;
    std::ostream& out_;
    acceptor_maker maker_;
};

struct helper_factory {
    static boost::shared_ptr<ihelper> get(boost::shared_ptr<ilogger> logger);
};

} // namespace auth
