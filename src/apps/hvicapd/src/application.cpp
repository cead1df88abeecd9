/*
 * Builds the filter daemon's parts, runs the ICAP server on a thread of its own and replaces the
 * filtering services on reload. The configuration feeds the LDAP library, the history writer and
 * the server; codecs, LDAP library and logger go into the service module, which the server then
 * uses. The constructor leaves that module empty, so a first do_reload() must follow to fill it
 * from the startup configuration. Later reloads read a new configuration but hand it to the module
 * alone, so the server, the history writer and the LDAP library settings keep their startup
 * values. stop() ends the server thread before the parts it uses are released.
 */
#include "hvicapd/application.h"

#include "config/storage_factory.h"
#include "history/writer.h"
#include "interceptor_icap/server.h"
#include "kernel_daemon/predefined_paths.h"
#include "kernel_daemon/zrlog.h"
#include "kernel_service/module.h"
#include "kernel_service/processors_builder.h"
#include "ldap/library.h"
#include "localization/factory.h"

#include <boost/filesystem/path.hpp>
#include <exception>
#include <sys/resource.h>
#include <sys/stat.h>

// The policy engine's reports carry their own source path.
#define HV_LOGGER_LOG(level) ZRLOG_FROM(level, "src/libs/kernel_daemon/logger")

namespace hv {
namespace {

// Keeps the low 8 bits of each character, which is enough for a log line but not reversible:
// U+0041 stays "A", while U+0416 becomes the byte 0x16. Do not use it for text that is compared or
// stored.
std::string narrow(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out.push_back(static_cast<char>(static_cast<unsigned long>(c) & 0xff));
    return out;
}

// A simple bind over plain LDAP puts the bind password on the wire in clear.
void warn_on_plain_bind(const protocol::ldap::options& ldap)
{
    // This only warns; the bind settings are used unchanged.
    if (protocol::ldap::sends_password_in_clear(ldap))
        ZRLOG_WARN << "LDAP simple bind of '" << ldap.bind.user << "' to port " << ldap.dc1.port
                   << " is not encrypted and sends the bind password in clear; use LDAPS (port 636 or 3269)";
}

// The bind password sits in clear in its file: only the product's group may
// read it.
void warn_on_readable_secret(const protocol::ldap::options& ldap)
{
    // Without a password there is nothing to protect, whatever the file's mode.
    if (ldap.bind.password.empty())
        return;
    const auto path = zr::predefined_paths().get_etc_path() + "/squid/auth_domain.json";
    struct stat info {};
    // Tests the read bit for others: mode 0644 warns, 0640 does not. If stat fails, no warning is
    // given and the start goes on.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
        ZRLOG_WARN << "'" << path
                   << "' holds the LDAP bind password and can be read by every user of this host; "
                   << "make it readable by its owner and group only";
}

// The soft limit, for the log line at start: -1 means unlimited and 0 means that it could not be
// read.
long long open_files_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<long long>(limit.rlim_cur);
}

} // namespace

// ---- icu_loader ------------------------------------------------------------

std::shared_ptr<localization::factory> icu_loader::load()
{
    boost::filesystem::path path(zr::predefined_paths().get_bin_path());
    path /= "icudt51l.dat";
    // The factory receives the path as a wide string.
    return std::make_shared<localization::factory>(path.wstring());
}

// ---- mock_logger -----------------------------------------------------------

void mock_logger::request_processing_error(const char* text)
{
    // Warning, not debug: a check that fails lets the transaction through,
    // and that must be visible in a default install.
    HV_LOGGER_LOG(zrlog::severity_level::warning)
        << "ICAP request processing error: " << (text ? text : "<not specified>");
}

void mock_logger::response_processing_error(const char* text)
{
    // Warning, not debug: a check that fails lets the transaction through,
    // and that must be visible in a default install.
    HV_LOGGER_LOG(zrlog::severity_level::warning)
        << "ICAP response processing error: " << (text ? text : "<not specified>");
}

void mock_logger::ldap_search_timeouted(const std::string& information)
{
    HV_LOGGER_LOG(zrlog::severity_level::error)
        << "LDAP search is taking too long to complete, timeout. Additional information " << information;
}

void mock_logger::ldap_search_error(const std::string& information)
{
    HV_LOGGER_LOG(zrlog::severity_level::error)
        << "LDAP search failed. Additional information " << information;
}

void mock_logger::user_matched(const std::string& user, const std::string& ip, const std::wstring& policy,
                               const std::string& match_info, std::uint64_t week_day, std::uint64_t hour)
{
    // At debug level, because a match is normal operation; these lines, which name users and
    // addresses, appear when hvicap.json sets icap_logging to 0.
    HV_LOGGER_LOG(zrlog::severity_level::debug)
        << "Matched user '" << user << "', IP " << ip << " to policy " << narrow(policy)
        << " on week day: " << week_day << ", hour: " << hour << ", match info: " << match_info;
}

// ---- application -----------------------------------------------------------

application::application()
{
    // The order follows the dependencies: the LDAP library and the history writer need the
    // configuration, the module needs codecs and LDAP library, and the server needs the history
    // writer and the module.
    codec_factory = icu_loader::load();
    startup_config = cfg::storage_factory::get_config();
    ldap_library = protocol::ldap::library_factory::init_openldap(startup_config->ldap_options.connection);
    warn_on_plain_bind(startup_config->ldap_options);
    warn_on_readable_secret(startup_config->ldap_options);
    history_writer = history::activity_factory::create(startup_config->history_options);
    std::shared_ptr<br::ilogger> logger = std::make_shared<mock_logger>();
    // Each reload builds the engines and one policy processor per policy over them.
    service_module = module_factory::get_module(codec_factory, ldap_library, logger, build_processors);
    ZRLOG_INFO << "Number of available file descriptors (RLIMIT_NOFILE): " << open_files_limit();
    const auto& icap = startup_config->icap_config;
    ZRLOG_INFO << "ICAP server starting on '" << icap.address << "':" << icap.port;
    ZRLOG_INFO << "ICAP worker threads: " << icap.threads;
    icap_server = icap::server_factory::get_icap_server(icap, history_writer, service_module);
    // Comes last, when all that the server was given exists. The lambda holds its own reference,
    // so the server object lives as long as run() does, even if icap_server is reset.
    server_thread = std::make_shared<std::thread>([server = icap_server] { server->run(); });
}

application::~application()
{
    // True when stop() was not called or threw before its end. An exception leaving a destructor
    // would terminate the process, so it is swallowed here.
    if (!stopped) {
        try {
            stop();
        } catch (...) {
        }
    }
    // Released from the users down to what they use: server before module, module before LDAP
    // library and codecs. The thread must have been joined by now, since destroying a joinable
    // std::thread terminates the process.
    server_thread.reset();
    icap_server.reset();
    service_module.reset();
    history_writer.reset();
    startup_config.reset();
    ldap_library.reset();
    codec_factory.reset();
}

void application::do_reload()
{
    if (first_build) {
        ZRLOG_INFO << "need to create filtering services, creating...";
        // Not inside a try block, so a failure reaches the caller and ends the start. first_build
        // is cleared only after success.
        service_module->reload(startup_config);
        first_build = false;
        return;
    }
    ZRLOG_INFO << "need to reload filtering services, reloading...";
    try {
        // Loaded into a local first: if reading fails, the module has not been touched and goes on
        // with its previous services.
        auto config = cfg::storage_factory::get_config();
        warn_on_plain_bind(config->ldap_options);
        warn_on_readable_secret(config->ldap_options);
        service_module->reload(config);
        ZRLOG_INFO << "filtering services reloaded successfully, new configuration applied.";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        ZRLOG_WARN << "cannot reload filtering services and configuration, daemon will continue to run "
                      "with previous configuration, error - "
                   << (text.empty() ? "<not specified>" : text);
    }
}

void application::stop()
{
    ZRLOG_INFO << "need to stop, stopping...";
    // The server is told to stop before the join; the other way round, the join would wait for a
    // run() that nobody had asked to end.
    if (icap_server)
        icap_server->stop();
    // No longer joinable after the first join, so a second call to stop() skips this step.
    if (server_thread && server_thread->joinable())
        server_thread->join();
    // Set last, so that if a step above throws, the destructor tries again.
    stopped = true;
}

} // namespace hv
