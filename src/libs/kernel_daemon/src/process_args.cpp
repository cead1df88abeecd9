/*
 * Turns the command line into a result code and prints the help, version or error text itself, so
 * the caller only has to branch on the number.
 */
#include "kernel_daemon/command_line.h"
#include "kernel_daemon/daemonize.h"

#include <exception>
#include <iostream>
#include <memory>

namespace zrs {

int process_args(int argc, char** argv, const std::string& title, bool& foreground, std::string& user,
                 std::string& group)
{
    try {
        const auto line = title.empty() ? std::make_unique<command_line>(argc, argv)
                                        : std::make_unique<command_line>(argc, argv, title);
        // Help is tested first, so it wins when both switches are given.
        if (line->show_help()) {
            std::cout << line->get_help() << std::endl;
            return 1;
        }
        if (line->show_version()) {
            std::cout << product_version << std::endl;
            return 1;
        }
        // Reached only for a run: after help, version or a parse error the caller's three
        // variables keep their earlier values.
        foreground = line->foreground();
        user = line->user();
        group = line->group();
        return 2;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        std::cerr << "main - fatal exception parsing command line parameters, error: "
                  << (text.empty() ? "<not specified>" : text) << std::endl;
        return 0;
    }
}

} // namespace zrs
