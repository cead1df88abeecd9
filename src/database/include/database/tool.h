#pragma once

#include "common/folders.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace database {

struct Options {
    std::string Db; // "sqlite" or "mysql"
    bool Create = false;
    bool Purge = false;
    bool Verbose = false;
    // MySQL connection; empty or 0 takes the value of monitor.json.
    std::string Host;
    int Port = 0;
    std::string User;
    std::string Name;
    // A descriptor to read the password from instead of monitor.json.
    int PasswordFd = -1;
};

struct Parsed {
    Options options;
    bool exit = false;
    int status = 0;
    std::string message;
};

// Go flag rules: "-name value", "-name=value" or two dashes. No password is
// ever taken from the command line.
Parsed ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// Creates the tables (with -create) and then purges (with -purge) the store
// that `options` and <etc>/traffic/monitor.json name. Messages go to `out`,
// failures to `err`; the answer is the exit status.
int Run(const Options& options, const common::Folders& folders, std::ostream& out, std::ostream& err);

} // namespace database
