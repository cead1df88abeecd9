// catcheck --domain=<domain> --definitions=<category database>
// Prints "[name:name]" (no line feed) and ends 0; a failure's text goes to
// standard error and the status is 1.

#include "arguments.h"
#include "checker.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    try {
        const catcheck::arguments args(argc, argv);
        const catcheck::checker checker(args.definitions);
        const std::string names = checker.check(args.definitions, args.domain);
        std::cout << "[" << names << "]" << std::flush;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
