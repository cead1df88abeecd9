#pragma once

#include <string>

namespace auth {

// The options of the command line, with their defaults.
struct values {
    std::string dc1addr;
    std::string dc1port = "389";
    std::string dc2addr;
    std::string dc2port = "389";
    bool verbose = false;
    bool keepdomain = false;
    bool remote = false;
    std::string remoteport = "1345";
    // Remote mode only: where to listen, the one domain controller it asks
    // (host or host:port), and how long an idle connection is kept.
    std::string remoteaddr = "127.0.0.1";
    std::string remotedc;
    std::string remoteidle = "60";
};

class arguments {
public:
    // Raises the option parser's error on a bad command line.
    arguments(int argc, char** argv);

    bool show_help() const { return help_flag_; }
    bool show_version() const { return version_flag_; }
    const std::string& get_help() const { return help_text_; }
    values get_values() const { return values_; }

private:
    bool help_flag_ = false;
    bool version_flag_ = false;
    values values_;
    std::string help_text_;
};

} // namespace auth
