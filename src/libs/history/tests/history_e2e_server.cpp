// A small ICAP service for the end-to-end tests of the activity history: the
// real ICAP server and activity writer, with a stand-in policy processor that
// decides every request and response by the categories module (and blocks
// URLs holding "/block"). Users whose name starts with "hidden" get the policy "secret".
//
//   history_e2e_server [--modules N] [--hide POLICY]...
//
// Prints "port <n>" once listening; SIGTERM stops it, writing the last events,
// then it prints "stopped" and ends when its standard input closes.
#include "config/history_options.h"
#include "config/icap_config.h"
#include "history/writer.h"
#include "http/request.h"
#include "http/response.h"
#include "interceptor_icap/server.h"
#include "kernel_daemon/predefined_paths.h"
#include "kernel_daemon/zrlog.h"
#include "policy/processors.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

class category_processor final : public br::iprocessor {
public:
    explicit category_processor(std::wstring name) : name_(std::move(name)) {}

    std::wstring get_name() const override { return name_; }

    br::process_result process_request(br::processing_step, std::shared_ptr<http::request> request,
                                       br::object_info& info) const override
    {
        info.scan_info.module = br::module_type::categories;
        info.scan_info.duration = 1;
        info.categories = 0x400;
        const bool block = request && request->uri.find("/block") != std::string::npos;
        info.scan_info.result_text = block ? "blocked" : "allowed";
        if (!block) {
            return {br::request_verdict::allow, nullptr};
        }
        const std::string body = "<html><body>blocked</body></html>";
        auto r = std::make_shared<http::response>();
        r->version = "HTTP/1.1";
        r->status_code = 403;
        r->reason = "Forbidden";
        r->headers.add_header({true, "Content-Type", "text/html"});
        r->headers.add_header({true, "Content-Length", std::to_string(body.size())});
        r->body = std::make_shared<std::string>(body);
        return {br::request_verdict::block, r};
    }

    br::process_result process_response(br::processing_step, std::shared_ptr<http::request>,
                                        std::shared_ptr<http::response>, br::object_info& info) const override
    {
        info.scan_info.module = br::module_type::categories;
        info.scan_info.duration = 1;
        info.scan_info.result_text = "response";
        return {br::response_verdict::unchanged, nullptr};
    }

private:
    std::wstring name_;
};

class selector final : public br::processors {
public:
    std::shared_ptr<br::iprocessor> get_processor(const std::string& user_name, const std::string&,
                                                  std::string& member) override
    {
        member = "e2e-member";
        return user_name.rfind("hidden", 0) == 0 ? secret_ : open_;
    }

private:
    std::shared_ptr<br::iprocessor> open_ = std::make_shared<category_processor>(L"e2e");
    std::shared_ptr<br::iprocessor> secret_ = std::make_shared<category_processor>(L"secret");
};

} // namespace

int main(int argc, char** argv)
{
    icap::icap_config config;
    config.address = "127.0.0.1";
    config.port = "0";
    config.threads = 2;
    config.server_text = "e2e";
    config.modules = 0x400;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--modules") {
            config.modules = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (name == "--hide") {
            const std::string policy = argv[i + 1];
            config.hidden_policies.insert(std::wstring(policy.begin(), policy.end()));
        }
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const zr::predefined_paths paths;
    zrlog::logger::add_sink(
        zrlog::sink_factory::create_file_sink(zr::join_path(paths.get_log_path(), "error.log")));

    history::options options;
    options.folder = paths.get_monitor_path();
    options.modules = static_cast<std::int32_t>(config.modules);
    auto writer = history::activity_factory::create(options);
    std::weak_ptr<history::iwriter> watch = writer;

    auto server = icap::server_factory::get_icap_server(config, writer, std::make_shared<selector>());
    writer.reset(); // the server and its connections hold it now
    std::thread runner([server] { server->run(); });
    std::cout << "port " << server->local_port() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    server->stop();
    runner.join();
    server.reset();
    if (!watch.expired()) {
        std::cerr << "the activity writer outlived the server" << std::endl;
        return 1;
    }
    std::cout << "stopped" << std::endl;
    // Stay until standard input closes, so a test can still look into this
    // process's mounts (a tmpfs on the monitor folder) after the stop.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
