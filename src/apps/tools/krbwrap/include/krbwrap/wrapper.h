#pragma once

#include <string>

namespace krb {

// 1 when the help text or the version was printed, 2 when the helper is to
// be started. Every argument, the program's own name included, is looked at
// in order; the first of "--help", "-h", "-?", "/h", "/?" (help) or
// "--version" decides, even where it was meant for the helper.
int process_args(int argc, char** argv);

// Adds or replaces NAME=value from a copy that lives as long as the process
// (the environment refers to it). Throws std::runtime_error.
void set_variable(const std::string& name, const std::string& value);

// Sets KRB5_CONFIG and KRB5_KTNAME to <etc>/krb5.conf and <etc>/krb5.keytab
// and executes argv[1] (no PATH search) with argv[1..]. Returns only by
// throwing "helper: execv failed".
[[noreturn]] void run_helper(int argc, char** argv);

int main(int argc, char** argv);

} // namespace krb
