/*
 * Parses the command line of the validating tool and supplies its usage text. The options go
 * through Boost.Program_options into the struct's fields, then the required ones are checked.
 * Everything wrong with the command line leaves the constructor as usage_error, which main tells
 * apart from other failures to choose the exit status.
 */
#include "arguments.h"

#include "tools/options.h"

#include <boost/program_options.hpp>

namespace po = boost::program_options;

namespace catvalidate {

const char* usage_text()
{
    return "usage: categories --action=validate --definitions=<category database>\n"
           "                  [--domains-found=<file>] [--domains-not-found=<file>]\n"
           "Ends with status 0 when the database opens and validates, every domain of the first file\n"
           "has a category and none of the second has one; 1 when not; 2 for a wrong command line.\n";
}

arguments::arguments(int argc, char** argv)
{
    po::options_description description;
    description.add_options()("action", po::value<std::string>(), "what to do")(
        "definitions", po::value<std::string>(), "category database file")(
        "domains-found", po::value<std::string>(), "domains that must have a category")(
        "domains-not-found", po::value<std::string>(), "domains that must have none");
    po::variables_map map;
    try {
        // An empty positional description makes every positional argument an error.
        const po::positional_options_description no_positional;
        po::store(po::command_line_parser(tools::split_empty_values(argc, argv))
                      .options(description)
                      .positional(no_positional)
                      .run(),
                  map);
        po::notify(map);
    } catch (const po::error& e) {
        // Without this translation a parser error would reach main's general handler and end with
        // status 1, without the usage text.
        throw usage_error(e.what());
    }
    // Gives an empty string for an absent option, so absent and empty values are treated alike
    // below.
    const auto value = [&map](const char* name) {
        return map.count(name) ? map[name].as<std::string>() : std::string();
    };
    action = value("action");
    definitions = value("definitions");
    domains_found = value("domains-found");
    domains_not_found = value("domains-not-found");
    if (action.empty())
        throw usage_error("action parameter is required");
    // Checked before the definitions: "--action=check" alone reports the unknown action, not the
    // missing database.
    if (action != "validate")
        throw usage_error("unknown action '" + action + "'");
    if (definitions.empty())
        throw usage_error("definitions parameter is required");
}

} // namespace catvalidate
