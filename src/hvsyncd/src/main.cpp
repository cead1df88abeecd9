/*
 * Parses the flags and then either issues a node certificate or runs the sync daemon. The daemon
 * path starts the optional profile, builds the application and calls Start, then Run; the first
 * status either returns becomes the exit status.
 */
#include "common/command_line.h"
#include "common/cpu_profile.h"
#include "common/folders.h"
#include "common/signals.h"
#include "hvsyncd/daemon.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed =
        common::ParseFlags(argc > 0 ? argv[0] : "hvsyncd", args,
                           {{"cpuprofile", "write cpu profile to file"},
                            {"issue-node", "issue a node's client certificate into this file "
                                           "from the master's CA, and exit"},
                            {"node-name", "the node's name in the certificate it is issued"}});
    if (parsed.exit) {
        std::cerr << parsed.message;
        return parsed.status;
    }
    // A flag that was not given and one given as empty both yield an empty string, so the checks
    // below treat them alike.
    const auto value = [&parsed](const char* name) {
        auto found = parsed.values.find(name);
        return found == parsed.values.end() ? std::string() : found->second;
    };
    const auto identity = common::CurrentBuildIdentity();
    const auto folders = common::ConstructFolders(identity.System);
    // Decided before the application is built, so issuing a certificate opens no daemon log and
    // starts no modules. Without a name the certificate is made out to "node".
    if (!value("issue-node").empty())
        return hvsyncd::IssueNode(folders, value("issue-node"),
                                  value("node-name").empty() ? "node" : value("node-name"));

    // Declared ahead of the application and therefore destroyed after it, so the profile also
    // covers the application's teardown.
    std::unique_ptr<common::CpuProfile> profile;
    if (!value("cpuprofile").empty()) {
        auto started = common::CpuProfile::Start(value("cpuprofile"));
        if (started.error) {
            std::cerr << started.error.message() << std::endl;
            return 2;
        }
        profile = std::move(started.value);
    }

    hvsyncd::Application application(folders, identity);
    if (auto status = application.Start())
        return *status;
    auto signals = common::NewSignals();
    return application.Run(*signals);
}
