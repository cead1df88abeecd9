/*
 * Parses the command line once, in the constructor, into the two flags, the values and the
 * finished help text. Address, port and idle values stay strings: nothing here checks that a port
 * is a number or fills in the defaults which the help text names.
 */
#include "hvauth/arguments.h"

#include <boost/program_options.hpp>
#include <halvetra/version.h>
#include <sstream>
#include <vector>

namespace po = boost::program_options;

namespace auth {

arguments::arguments(int argc, char** argv)
{
    const std::string heading = std::string("\nHalvetra ICAP Web Filter - NTLM Authentication Helper ") +
                                hv::product_version +
                                "\nRelays Squid's NTLM logins to Active Directory domain controllers over "
                                "LDAP.\n\nAvailable options";
    po::options_description options(heading);
    options.add_options()                                                             //
        ("help", "produce this help message")                                         //
        ("version", "print build information")                                        //
        ("dc1addr", po::value<std::string>(), "FQDN/IP of primary domain controller") //
        ("dc1port", po::value<std::string>(), "LDAP port of primary domain controller (default 389)")(
            "dc2addr", po::value<std::string>(), "FQDN/IP of secondary domain controller")(
            "dc2port", po::value<std::string>(), "LDAP port of secondary domain controller (default 389)")(
            "keepdomain", "keep the DOMAIN part in DOMAIN\\user creds - true or false (default)")(
            "verbose", "use verbose logging - true or false (default)")(
            "remote", "enable remoting - true or false (default)")(
            "remoteport", po::value<std::string>(), "port to listen to remote requests (default 1345)")(
            "remoteaddr", po::value<std::string>(),
            "address to listen to remote requests (default 127.0.0.1)")(
            "remotedc", po::value<std::string>(),
            "FQDN/IP[:port] of the domain controller of remote requests (port default 389)")(
            "remoteidle", po::value<std::string>(),
            "seconds after which an idle remote connection is closed (default 60)");

    // Stray positional words (such as "false" after a switch) are ignored.
    po::positional_options_description stray;
    // The count of -1 lets the name take any number of positional words; without it, a word with
    // no option in front would make the parser throw.
    stray.add("stray-word", -1);
    // Kept apart from `options`, so the parser knows the name while the help text, printed from
    // `options` alone, doesn't show it.
    po::options_description hidden;
    hidden.add_options()("stray-word", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(options).add(hidden);

    po::variables_map map;
    // An unknown option or a missing value throws here, and the exception leaves the constructor.
    po::store(po::command_line_parser(argc, argv).options(all).positional(stray).run(), map);
    po::notify(map);

    help_flag_ = map.count("help") != 0;
    version_flag_ = map.count("version") != 0;
    // An absent option leaves its field as it was. The count test is needed because `as` throws on
    // an empty entry.
    const auto text = [&](const char* name, std::string& field) {
        if (map.count(name))
            field = map[name].as<std::string>();
    };
    text("dc1addr", values_.dc1addr);
    text("dc1port", values_.dc1port);
    text("dc2addr", values_.dc2addr);
    text("dc2port", values_.dc2port);
    text("remoteport", values_.remoteport);
    text("remoteaddr", values_.remoteaddr);
    text("remotedc", values_.remotedc);
    text("remoteidle", values_.remoteidle);
    // These switches are declared without a value, so being present is what sets them.
    values_.keepdomain = map.count("keepdomain") != 0;
    values_.verbose = map.count("verbose") != 0;
    values_.remote = map.count("remote") != 0;

    std::ostringstream help;
    help << options;
    help_text_ = help.str();
}

} // namespace auth
