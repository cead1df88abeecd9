#pragma once

#include <halvetra/version.h>
#include <string>

namespace zrs {

// The daemon's (and the wrappers') command line. Everything is parsed in the
// constructor, which raises the parser's own error on a bad command line.
class command_line {
public:
    command_line(int argc, char** argv);
    // `title` replaces the banner line of the help caption (the wrappers' own).
    command_line(int argc, char** argv, const std::string& title);

    bool show_help() const { return help_requested; }
    bool show_version() const { return version_requested; }
    bool foreground() const { return foreground_requested; }
    std::string get_help() const { return help_text; }
    std::string user() const { return user_name; }
    std::string group() const { return group_name; }

private:
    bool help_requested = false;
    bool version_requested = false;
    bool foreground_requested = false;
    std::string help_text;
    std::string user_name;
    std::string group_name;
};

// The version every program of the suite carries.
inline constexpr const char* product_version = hv::product_version;

} // namespace zrs
