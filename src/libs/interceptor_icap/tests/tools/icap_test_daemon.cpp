// A test-only ICAP daemon: the real server with a rule-driven test processor
// in place of the policy engine, for end-to-end tests through Squid.
//
// Request rules (by request target): "hv-fail" throws (an ICAP error
// answer), "hv-block" blocks with a 403 page,
// "hv-adapt" adds "X-HV-Adapted: 1". Response rules: "hv-resp-block" blocks at
// the headers step, "hv-rewrite" asks for the whole body and upper-cases it,
// "hv-full" asks for the whole body and passes it, "hv-full-block" asks for it
// and blocks.
// Decisions name a module (adblock for blocks, apps for changes), so they can
// be recorded as activity.
//
// With --history the daemon serves the activity history tests instead: the
// real activity writer on the install root's monitor folder, every request and
// response decided by the categories module, URLs holding "/block" blocked, and
// users whose name starts with "hidden" given the policy "secret". Errors go to
// the install root's error.log.
//
// Prints "listening <port>" once listening; SIGTERM stops it and it prints
// "stopped". With --history it then stays until its standard input closes, so
// a test can still look into this process's mounts (a tmpfs on the monitor
// folder) after the stop.
#include "../test_processor.h"
#include "history/writer.h"
#include "interceptor_icap/server.h"
#include "kernel_daemon/predefined_paths.h"
#include "kernel_daemon/zrlog.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

std::shared_ptr<br::iprocessor> rules()
{
    auto p = std::make_shared<icap_test::test_processor>();
    p->name = L"e2e";
    p->on_request = [](br::processing_step step, std::shared_ptr<http::request> r, br::object_info& info) {
        if (step != br::processing_step::headers)
            return br::request_result{br::request_verdict::allow, nullptr};
        if (r->uri.find("hv-fail") != std::string::npos)
            throw std::runtime_error("test rules - failure on request");
        if (r->uri.find("hv-block") != std::string::npos) {
            info.scan_info.module = br::module_type::adblock;
            info.scan_info.result_text = r->get_host();
            return br::request_result{
                br::request_verdict::block,
                icap_test::block_page("<html><body>blocked by test rules</body></html>")};
        }
        if (r->uri.find("hv-adapt") != std::string::npos) {
            info.scan_info.module = br::module_type::apps;
            r->headers.set_header("X-HV-Adapted", "1");
            return br::request_result{br::request_verdict::adapted, nullptr};
        }
        return br::request_result{br::request_verdict::allow, nullptr};
    };
    p->on_response = [](br::processing_step step, std::shared_ptr<http::request> r,
                        std::shared_ptr<http::response> resp, br::object_info& info) {
        const std::string& uri = r ? r->uri : std::string();
        if (step == br::processing_step::headers && uri.find("hv-resp-block") != std::string::npos) {
            info.scan_info.module = br::module_type::adblock;
            return br::response_result{
                br::response_verdict::block,
                icap_test::block_page("<html><body>response blocked by test rules</body></html>")};
        }
        // "hv-full-block" before "hv-full": the whole body is collected first.
        if (uri.find("hv-full-block") != std::string::npos) {
            if (step == br::processing_step::partial_body)
                return br::response_result{br::response_verdict::need_full_body, nullptr};
            if (step == br::processing_step::full_body) {
                info.scan_info.module = br::module_type::adblock;
                return br::response_result{
                    br::response_verdict::block,
                    icap_test::block_page("<html><body>full body blocked by test rules</body></html>")};
            }
        } else if (uri.find("hv-full") != std::string::npos) {
            if (step == br::processing_step::partial_body)
                return br::response_result{br::response_verdict::need_full_body, nullptr};
        }
        if (uri.find("hv-rewrite") != std::string::npos) {
            if (step == br::processing_step::partial_body)
                return br::response_result{br::response_verdict::need_full_body, nullptr};
            if (step == br::processing_step::full_body && resp && resp->body) {
                info.scan_info.module = br::module_type::apps;
                for (auto& c : *resp->body)
                    if (c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 'a' + 'A');
                return br::response_result{br::response_verdict::rewritten, nullptr};
            }
        }
        return br::response_result{br::response_verdict::unchanged, nullptr};
    };
    return p;
}

constexpr std::uint64_t categories_module = 0x400;

// The stand-in of the history tests: the categories module decides every
// step, whatever the step.
std::shared_ptr<br::iprocessor> category_rules(std::wstring name)
{
    auto p = std::make_shared<icap_test::test_processor>();
    p->name = std::move(name);
    p->on_request = [](br::processing_step, std::shared_ptr<http::request> r, br::object_info& info) {
        info.scan_info.module = br::module_type::categories;
        info.scan_info.duration = 1;
        info.categories = categories_module;
        const bool block = r && r->uri.find("/block") != std::string::npos;
        info.scan_info.result_text = block ? "blocked" : "allowed";
        if (!block)
            return br::request_result{br::request_verdict::allow, nullptr};
        return br::request_result{br::request_verdict::block,
                                  icap_test::block_page("<html><body>blocked</body></html>")};
    };
    p->on_response = [](br::processing_step, std::shared_ptr<http::request>, std::shared_ptr<http::response>,
                        br::object_info& info) {
        info.scan_info.module = br::module_type::categories;
        info.scan_info.duration = 1;
        info.scan_info.result_text = "response";
        return br::response_result{br::response_verdict::unchanged, nullptr};
    };
    return p;
}

std::shared_ptr<br::processors> history_selector()
{
    auto open = category_rules(L"e2e");
    auto secret = category_rules(L"secret");
    auto s = std::make_shared<icap_test::test_processors>(open, "e2e-member");
    s->choose = [open, secret](const std::string& user_name) {
        return user_name.rfind("hidden", 0) == 0 ? secret : open;
    };
    return s;
}

// Activity is not looked at without --history.
class discarding_writer final : public history::iwriter {
public:
    void write(const history::event&) override {}
};

int usage()
{
    std::cerr << "usage: icap_test_daemon [--port P] [--address A] [--threads N] [--max-full-scan N] "
                 "[--dump DIR] [--modules N] [--hide POLICY]... [--history [--history-interval MS]]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    icap::icap_config cfg;
    cfg.server_text = "Halvetra/7.1.0.3141/amd64";
    cfg.threads = 4;
    bool with_history = false;
    bool port_given = false;
    bool modules_given = false;
    history::writer_settings writer_settings;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--history") {
            with_history = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (k == "--port") {
            cfg.port = v;
            port_given = true;
        } else if (k == "--address")
            cfg.address = v;
        else if (k == "--threads")
            cfg.threads = std::stoull(v);
        else if (k == "--max-full-scan")
            cfg.max_full_scan = std::stoull(v);
        else if (k == "--dump")
            cfg.dump_folder = std::wstring(v.begin(), v.end());
        else if (k == "--modules") {
            cfg.modules = std::stoull(v, nullptr, 0);
            modules_given = true;
        } else if (k == "--history-interval")
            writer_settings.idle_interval = std::chrono::milliseconds(std::stoull(v));
        else if (k == "--hide")
            cfg.hidden_policies.insert(std::wstring(v.begin(), v.end()));
        else
            return usage();
    }
    if (with_history) {
        // Any free port (the test reads it from the output); the categories
        // module's decisions are the ones stored.
        if (!port_given)
            cfg.port = "0";
        if (!modules_given)
            cfg.modules = categories_module;
    }

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<history::iwriter> writer;
    std::shared_ptr<br::processors> selector;
    if (with_history) {
        const zr::predefined_paths paths;
        zrlog::logger::add_sink(
            zrlog::sink_factory::create_file_sink(zr::join_path(paths.get_log_path(), "error.log")));
        history::options options;
        options.folder = paths.get_monitor_path();
        options.modules = static_cast<std::int32_t>(cfg.modules);
        writer = history::activity_factory::create(options, writer_settings);
        selector = history_selector();
    } else {
        writer = std::make_shared<discarding_writer>();
        selector = std::make_shared<icap_test::test_processors>(rules(), "e2e-member");
    }
    std::weak_ptr<history::iwriter> watch = writer;

    auto server = icap::server_factory::get_icap_server(cfg, writer, selector);
    writer.reset(); // the server and its connections hold it now
    std::thread runner([server] { server->run(); });
    std::cout << "listening " << server->local_port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server->stop();
    runner.join();
    server.reset();
    // The last events are written when the writer goes; one kept alive
    // elsewhere would lose them.
    if (!watch.expired()) {
        std::cerr << "the activity writer outlived the server" << std::endl;
        return 1;
    }
    std::cout << "stopped" << std::endl;
    if (with_history) {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    }
    return 0;
}
