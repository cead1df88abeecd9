/*
 * Parses the command line with Boost.Program_options and copies the values into the struct's
 * fields. Absent options leave their field empty, so one emptiness check at the end covers both a
 * missing and an empty value.
 */
#include "arguments.h"

#include "tools/options.h"

#include <boost/program_options.hpp>
#include <locale>
#include <stdexcept>

namespace po = boost::program_options;

namespace catcheck {

arguments::arguments(int argc, char** argv)
{
    po::options_description description;
    description.add_options()("domain", po::value<std::string>(), "domain to look up")(
        "definitions", po::value<std::string>(), "category database file");
    const auto args = tools::split_empty_values(argc, argv);
    po::variables_map map;
    // An empty positional description makes every positional argument an error.
    const po::positional_options_description no_positional;
    po::store(po::command_line_parser(args).options(description).positional(no_positional).run(), map);
    po::notify(map);
    if (map.count("domain")) {
        // The classic locale keeps the lower-casing independent of the user's environment.
        const auto& classic = std::locale::classic();
        for (const char c : map["domain"].as<std::string>())
            domain += std::tolower(c, classic);
    }
    if (map.count("definitions"))
        definitions = map["definitions"].as<std::string>();
    // The domain is checked first, so its message is the one shown when both are lacking.
    if (domain.empty())
        throw std::runtime_error("domain parameter is required");
    if (definitions.empty())
        throw std::runtime_error("definitions parameter is required");
}

} // namespace catcheck
