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
#include "../test_processor.h"
#include "interceptor_icap/server.h"

#include <csignal>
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
            return br::process_result{0, nullptr};
        if (r->uri.find("hv-fail") != std::string::npos)
            throw std::runtime_error("test rules - failure on request");
        if (r->uri.find("hv-block") != std::string::npos) {
            info.scan_info.module = br::module_type::adblock;
            info.scan_info.result_text = r->get_host();
            return br::process_result{
                1, icap_test::block_page("<html><body>blocked by test rules</body></html>")};
        }
        if (r->uri.find("hv-adapt") != std::string::npos) {
            info.scan_info.module = br::module_type::apps;
            r->headers.set_header("X-HV-Adapted", "1");
            return br::process_result{2, nullptr};
        }
        return br::process_result{0, nullptr};
    };
    p->on_response = [](br::processing_step step, std::shared_ptr<http::request> r,
                        std::shared_ptr<http::response> resp, br::object_info& info) {
        const std::string& uri = r ? r->uri : std::string();
        if (step == br::processing_step::headers && uri.find("hv-resp-block") != std::string::npos) {
            info.scan_info.module = br::module_type::adblock;
            return br::process_result{
                1, icap_test::block_page("<html><body>response blocked by test rules</body></html>")};
        }
        // "hv-full-block" before "hv-full": the whole body is collected first.
        if (uri.find("hv-full-block") != std::string::npos) {
            if (step == br::processing_step::partial_body)
                return br::process_result{3, nullptr};
            if (step == br::processing_step::full_body) {
                info.scan_info.module = br::module_type::adblock;
                return br::process_result{
                    1, icap_test::block_page("<html><body>full body blocked by test rules</body></html>")};
            }
        } else if (uri.find("hv-full") != std::string::npos) {
            if (step == br::processing_step::partial_body)
                return br::process_result{3, nullptr};
        }
        if (uri.find("hv-rewrite") != std::string::npos) {
            if (step == br::processing_step::partial_body)
                return br::process_result{3, nullptr};
            if (step == br::processing_step::full_body && resp && resp->body) {
                info.scan_info.module = br::module_type::apps;
                for (auto& c : *resp->body)
                    if (c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 'a' + 'A');
                return br::process_result{0, nullptr};
            }
        }
        return br::process_result{2, nullptr};
    };
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    icap::icap_config cfg;
    cfg.server_text = "Halvetra/7.1.0.3141/amd64";
    cfg.threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            cfg.port = v;
        else if (k == "--address")
            cfg.address = v;
        else if (k == "--threads")
            cfg.threads = std::stoull(v);
        else if (k == "--max-full-scan")
            cfg.max_full_scan = std::stoull(v);
        else if (k == "--dump")
            cfg.dump_folder = std::wstring(v.begin(), v.end());
        else {
            std::cerr << "usage: icap_test_daemon [--port P] [--address A] [--threads N] [--max-full-scan N] "
                         "[--dump DIR]\n";
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    static auto anchor = std::make_shared<int>(0);
    std::shared_ptr<history::iwriter> no_writer(anchor, reinterpret_cast<history::iwriter*>(anchor.get()));
    auto server = icap::server_factory::get_icap_server(
        cfg, no_writer, std::make_shared<icap_test::test_processors>(rules(), "e2e-member"));
    std::thread runner([server] { server->run(); });
    std::cout << "listening " << server->local_port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server->stop();
    runner.join();
    return 0;
}
