#pragma once

#include "hvicapd/allocator.h"
#include "policy/processors.h"

#include <memory>
#include <string>
#include <thread>

namespace cfg {
struct storage;
}
namespace localization {
class factory;
}
namespace protocol::ldap {
class library;
}
namespace history {
class iwriter;
}
namespace icap {
class iserver;
}

namespace hv {

class module;

// Makes the character-codec factory over bin/icudt51l.dat.
class icu_loader {
public:
    static std::shared_ptr<localization::factory> load();
};

// The daemon's receiver of the policy engine's reports: one log record each.
class mock_logger final : public br::ilogger {
public:
    void request_processing_error(const char* text) override;
    void response_processing_error(const char* text) override;
    void ldap_search_timeouted(const std::string& information) override;
    void ldap_search_error(const std::string& information) override;
    void user_matched(const std::string& user, const std::string& ip, const std::wstring& policy,
                      const std::string& match_info, std::uint64_t week_day, std::uint64_t hour) override;
};

// The filter daemon's object graph, built at start and torn down at the end
// of the run; the main loop owns the one instance and is its only caller.
class application {
public:
    // Builds, in order: codecs, configuration, LDAP library settings, history
    // writer, logger, empty service module, ICAP server and its thread.
    application();
    ~application();
    application(const application&) = delete;
    application& operator=(const application&) = delete;

    // Builds the filtering services on the first call (failures propagate)
    // and rebuilds them from a fresh configuration later (failures are logged
    // and the previous services stay).
    void do_reload();
    // Stops the ICAP server and joins its thread. Never from the server thread.
    void stop();

private:
    std::shared_ptr<localization::factory> codec_factory;
    std::shared_ptr<protocol::ldap::library> ldap_library;
    std::shared_ptr<history::iwriter> history_writer;
    // Loaded once at start; reloads load their own and never replace it.
    std::shared_ptr<cfg::storage> startup_config;
    bool first_build = true;
    bool stopped = false;
    std::shared_ptr<hv::module> service_module;
    std::shared_ptr<icap::iserver> icap_server;
    std::shared_ptr<std::thread> server_thread;
    // Started in the daemon itself: a thread would not survive the fork.
    allocator_trimmer trimmer;
};

} // namespace hv
