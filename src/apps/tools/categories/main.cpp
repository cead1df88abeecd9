// categories --action=validate --definitions=<category database>
//            [--domains-found=<file>] [--domains-not-found=<file>]
// Silent and 0 when the database is valid; otherwise the first problem on
// standard error and status 1. A wrong command line: its problem and the
// usage on standard error, status 2.

#include "arguments.h"
#include "validator.h"

#include <exception>
#include <iostream>

namespace {

constexpr int valid = 0;
constexpr int invalid = 1;
constexpr int usage = 2;

} // namespace

int main(int argc, char** argv)
{
    try {
        const catvalidate::arguments args(argc, argv);
        // Both lists are read first: a missing list fails before the database is opened.
        const auto found = args.domains_found.empty() ? std::vector<std::string>()
                                                      : catvalidate::read_domains(args.domains_found);
        const auto not_found = args.domains_not_found.empty()
                                   ? std::vector<std::string>()
                                   : catvalidate::read_domains(args.domains_not_found);
        const catvalidate::validator validator(args.definitions);
        validator.expect_found(found);
        validator.expect_not_found(not_found);
        return valid;
    } catch (const catvalidate::usage_error& e) {
        std::cerr << e.what() << "\n" << catvalidate::usage_text() << std::flush;
        return usage;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return invalid;
    }
}
