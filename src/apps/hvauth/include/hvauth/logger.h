#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

namespace auth {

// The one logger of the process; every class of the helper holds a shared handle.
class ilogger {
public:
    virtual ~ilogger() = default;
    virtual void info(const std::string& component, const std::string& message) = 0;
    virtual void warning(const std::string& component, const std::string& message) = 0;
    virtual void error(const std::string& component, const std::string& message) = 0;
    virtual void debug(const std::string& component, const std::string& message) = 0;
};

// Writes one line per record to standard error; standard output is Squid's.
class console_logger : public ilogger {
public:
    explicit console_logger(bool verbose) : verbose_(verbose) {}

    void info(const std::string& component, const std::string& message) override;
    void warning(const std::string& component, const std::string& message) override;
    void error(const std::string& component, const std::string& message) override;
    void debug(const std::string& component, const std::string& message) override;

    // "2016-Mar-07 14:05:09| HVAUTH-2113 [INFO ] "
    std::string prefix(const std::string& level) const;

private:
    void write(const std::string& level, const std::string& component, const std::string& message) const;

    bool verbose_;
};

} // namespace auth
