/*
 * Starts a helper program with the Kerberos settings of this product in its environment. main
 * first lets process_args answer help and version requests; otherwise run_helper sets the
 * variables and replaces the process image with the helper. The variables must be set before
 * execv, because the helper inherits the environment as it stands at that call.
 */
#include "krbwrap/wrapper.h"

#include "halvetra/version.h"
#include "kernel_daemon/predefined_paths.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace krb {

int process_args(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        // A null argument counts as an empty word, since a string_view must not be built from a
        // null pointer.
        const std::string_view word = argv[i] ? argv[i] : "";
        if (word == "--help" || word == "-h" || word == "-?" || word == "/h" || word == "/?") {
            std::cout << "\nVorquell Halvetra krbwrap Version " << hv::product_version << "\n"
                      << "Copyright (c) Vorquell. All rights reserved.\n\n"
                      << std::flush;
            return 1;
        }
        if (word == "--version") {
            std::cout << hv::product_version << std::endl;
            return 1;
        }
    }
    return 2;
}

void set_variable(const std::string& name, const std::string& value)
{
    // The two extra bytes hold the "=" and the final zero: "KRB5_CONFIG" with a 14-character path
    // takes 11 + 14 + 2 = 27. calloc has already zeroed the last byte, so the copies below need
    // not write it.
    const std::size_t size = name.size() + value.size() + 2;
    // Never freed: putenv keeps the pointer, not a copy.
    char* text = static_cast<char*>(std::calloc(size, 1));
    if (text == nullptr)
        throw std::runtime_error("helper: allocate memory for environment variable");
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '=';
    std::memcpy(text + name.size() + 1, value.data(), value.size());
    if (::putenv(text) != 0)
        throw std::runtime_error("helper: cannot put environment variable");
}

void run_helper(int argc, char** argv)
{
    const std::string etc = zr::predefined_paths().get_etc_path();
    set_variable("KRB5_CONFIG", zr::join_path(etc, "krb5.conf"));
    set_variable("KRB5_KTNAME", zr::join_path(etc, "krb5.keytab"));
    // Shifting argv by one makes the helper's path its own argv[0] and keeps the closing null
    // pointer. execv returns only on failure, so a missing helper and a failed start both reach
    // the throw.
    if (argc >= 2 && argv[1] != nullptr)
        ::execv(argv[1], argv + 1);
    throw std::runtime_error("helper: execv failed");
}

int main(int argc, char** argv)
{
    int step = 0;
    try {
        step = process_args(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "unexpected error during step 1 (args check): " << error.what() << std::flush;
        return 1;
    }
    if (step == 1)
        return 0;
    try {
        run_helper(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "unexpected error during step 2 (helper): " << error.what() << std::flush;
    }
    // Reached only after run_helper has thrown; once the helper starts, the exit status is the
    // helper's own.
    return 1;
}

} // namespace krb
