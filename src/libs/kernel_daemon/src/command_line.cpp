#include "kernel_daemon/command_line.h"

#include <boost/program_options.hpp>
#include <sstream>
#include <vector>

namespace po = boost::program_options;

namespace zrs {
namespace {

std::string caption_for(const std::string& title)
{
    return "\n" + title + "\nCopyright (C) Halvetra. All rights reserved.\n\nRequired options";
}

} // namespace

command_line::command_line(int argc, char** argv)
    : command_line(argc, argv, std::string("Halvetra ICAP Web Filter Daemon Version ") + product_version)
{
}

command_line::command_line(int argc, char** argv, const std::string& title)
{
    po::options_description description(caption_for(title), 80, 40);
    description.add_options()("help", "produce this help message")("version", "print build information")(
        "foreground", "stay in foreground and do fork into daemon")(
        "user", po::value<std::string>(), "run as user (default halvetra)")("group", po::value<std::string>(),
                                                                            "run as user (default halvetra)");

    // "--user=" names an empty account, which daemonizing then rejects with
    // its own message; the parser alone would refuse the empty value. Only
    // the switches that take a value (or an abbreviation of one) get this:
    // "--help=" stays a switch given a value, and is refused.
    const auto takes_value = [](const std::string& name) {
        return std::string("user").starts_with(name) || std::string("group").starts_with(name);
    };
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1 && takes_value(arg.substr(2, arg.size() - 3))) {
            arg.pop_back();
            args.push_back(arg);
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }

    po::variables_map map;
    po::store(po::command_line_parser(args).options(description).run(), map);
    po::notify(map);

    help_requested = map.count("help") != 0;
    version_requested = map.count("version") != 0;
    foreground_requested = map.count("foreground") != 0;

    user_name = "halvetra";
    if (map.count("user"))
        user_name = map["user"].as<std::string>();
    group_name = "halvetra";
    if (map.count("group"))
        group_name = map["group"].as<std::string>();

    std::ostringstream text;
    text << description;
    help_text = text.str();
}

} // namespace zrs
