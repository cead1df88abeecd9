// hvauth: Squid's NTLM authentication helper, relaying logins to Active
// Directory domain controllers; with --remote, the same protocol over TCP.
#include "hvauth/arguments.h"
#include "hvauth/helper.h"
#include "hvauth/logger.h"
#include "hvauth/server.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <halvetra/version.h>
#include <iostream>
#include <optional>

namespace {

// Serves until the input or the server ends, in one of two modes; errors in the settings are
// thrown to main, which prints them and exits with 1.
int run(const auth::values& v)
{
    boost::shared_ptr<auth::ilogger> logger = boost::make_shared<auth::console_logger>(v.verbose);
    const std::string version = hv::product_version;
    logger->info("hvauth", "NTLM Authentication Helper " + version + " is starting...");
    if (v.remote) {
        auth::config settings;
        settings.address = v.remoteaddr;
        settings.port = v.remoteport;
        settings.dc_address = v.remotedc;
        const double idle = boost::lexical_cast<double>(v.remoteidle);
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too.
        if (!(idle > 0 && idle <= 86400))
            throw std::runtime_error("main - --remoteidle must be a number of seconds above 0, up to 86400");
        // A value of 1.5 becomes 1500 ms; the upper bound keeps the product at 86400000 or below,
        // well inside the integer's range.
        settings.idle_timeout = std::chrono::milliseconds(static_cast<long long>(idle * 1000));
        if (auto server = auth::server_factory::get_server(settings, logger))
            server->run();
    } else if (auto helper = auth::helper_factory::get(logger)) {
        // Both ports are converted before the first line is read, so a port that is no number ends
        // the program before it answers Squid.
        const auto dc2port = boost::lexical_cast<std::uint64_t>(v.dc2port);
        const auto dc1port = boost::lexical_cast<std::uint64_t>(v.dc1port);
        helper->run(v.dc1addr, dc1port, v.dc2addr, dc2port, v.keepdomain);
    }
    logger->info("hvauth", "NTLM Authentication Helper " + version + " is stopped successfully.");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Filled in the first try block and read in the second: the paths that leave it empty return
    // before that, so the dereference below is valid.
    std::optional<auth::values> values;
    try {
        const auth::arguments args(argc, argv);
        if (args.show_help()) {
            std::cout << args.get_help() << std::endl;
            return 0;
        }
        if (args.show_version()) {
            std::cout << hv::product_version << std::endl;
            return 0;
        }
        values = args.get_values();
    } catch (const std::exception& e) {
        const std::string what = e.what();
        std::cerr << "main - fatal exception parsing command line arguments, error: "
                  << (what.empty() ? "<not specified>" : what) << std::endl;
        return 1;
    }
    try {
        return run(*values);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (...) {
        std::cerr << "unknown ... exception" << std::endl;
    }
    return 1;
}
