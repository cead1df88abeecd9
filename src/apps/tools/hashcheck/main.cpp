// hashcheck --definitions-sha256=<list> [--urls-found=<file>] [--urls-not-found=<file>]
// Silent and 0 when the list is well formed and every verdict is as
// expected; otherwise the first failure on standard error and status 1.

#include "arguments.h"
#include "validator.h"

#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char** argv)
{
    try {
        const auto args = std::make_shared<const hashcheck::arguments>(argc, argv);
        const hashcheck::validator validator(args);
        validator.validate(args->definitions, args->urls_found, args->urls_not_found);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
