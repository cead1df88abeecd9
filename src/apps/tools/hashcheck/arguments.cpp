/*
 * Parses the command line with Boost.Program_options and copies the values into the struct's
 * fields. Values are kept as given; the files they name are opened later, by the validator.
 */
#include "arguments.h"

#include "tools/options.h"

#include <boost/program_options.hpp>
#include <stdexcept>

namespace po = boost::program_options;

namespace hashcheck {

arguments::arguments(int argc, char** argv)
{
    po::options_description description;
    description.add_options()("definitions-sha256", po::value<std::string>(), "hashed URL list file")(
        "urls-found", po::value<std::string>(),
        "entries that must match")("urls-not-found", po::value<std::string>(), "entries that must not match");
    const auto args = tools::split_empty_values(argc, argv);
    po::variables_map map;
    // An empty positional description makes every positional argument an error.
    const po::positional_options_description no_positional;
    po::store(po::command_line_parser(args).options(description).positional(no_positional).run(), map);
    po::notify(map);
    if (!map.count("definitions-sha256"))
        throw std::runtime_error("required option is missing");
    definitions = map["definitions-sha256"].as<std::string>();
    // An absent option leaves the field empty, just as an empty value does, and the validator
    // takes an empty path as no list to check.
    if (map.count("urls-found"))
        urls_found = map["urls-found"].as<std::string>();
    if (map.count("urls-not-found"))
        urls_not_found = map["urls-not-found"].as<std::string>();
}

} // namespace hashcheck
