// A test-only ICAP daemon: the real ICAP server with one policy's request
// pipeline behind it, for end-to-end tests of CONNECT and SSL bump through
// Squid. Categories come from recategorised domains given on the command
// line; no category database or list is loaded.
//
//   --port P --log FILE --bump-mode N --tunnel-block N --sslbump 0|1
//   --category HOST=NAME (repeatable)  --block NAME  --non-bumped NAME
//
// Every request the pipeline sees is appended to FILE as "METHOD TARGET",
// then " X-SSL-Bump=<value>" as the pipeline left it, one line each.
// Prints "listening <port>"; SIGTERM stops it.
//
// The checks are hvicapd's list with the stand-in check (stand_in_check.h,
// which blocks stand-in.example) added by one line, as a new check is.
#include "checks/detector.h"
#include "engines/category_mapper.h"
#include "history/writer.h"
#include "http/request.h"
#include "interceptor_icap/server.h"
#include "policy/policy.h"
#include "policy/processors.h"
#include "policy/services.h"
#include "request/analyzer_req.h"
#include "response/block_page/responder.h"
#include "stand_in_check.h"
#include "video_lookup/finder.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class discarding_writer final : public history::iwriter {
public:
    void write(const history::event&) override {}
};

class quiet_video_logger final : public yt::ilogger {
public:
    void ytapi_error(const char*) override {}
    void preseed_file_load_error(const char*) override {}
};

std::vector<br::request_check_entry> request_checks()
{
    auto checks = br::default_request_checks();
    checks.push_back(request_test::stand_in_check_row());
    return checks;
}

class pipeline_processor final : public br::iprocessor {
public:
    pipeline_processor(const br::policy& p, const br::services_ex& s, std::string log)
        : detector_(nullptr, p.recategorized_domains), analyzer_(p, s, request_checks()), log_(std::move(log))
    {
    }

    std::wstring get_name() const override { return L"e2e"; }

    br::request_result process_request(br::processing_step step, std::shared_ptr<http::request> request,
                                       br::object_info& info) const override
    {
        if (step != br::processing_step::headers) {
            return {};
        }
        std::lock_guard lock(cs_);
        info.categories = detector_.detect_categories(request);
        br::request_result r;
        try {
            const bool connect = request->method == "CONNECT";
            r = connect ? analyzer_.analyze_connect_request(request, info)
                        : analyzer_.analyze_normal_request(request, info);
        } catch (const std::exception& e) {
            std::cerr << "request processing error: " << e.what() << std::endl;
            r = {};
        }
        std::string bump;
        request->headers.get_header("X-SSL-Bump", bump);
        std::ofstream(log_, std::ios::app) << request->method << ' ' << request->uri << " X-SSL-Bump=" << bump
                                           << " verdict=" << br::number(r.verdict) << std::endl;
        return r;
    }

    br::response_result process_response(br::processing_step, std::shared_ptr<http::request>,
                                         std::shared_ptr<http::response>, br::object_info&) const override
    {
        return {br::response_verdict::unchanged, nullptr};
    }

private:
    mutable std::mutex cs_;
    br::detector detector_;
    br::analyzer_req analyzer_;
    std::string log_;
};

class one_policy final : public br::processors {
public:
    explicit one_policy(std::shared_ptr<br::iprocessor> p) : p_(std::move(p)) {}
    std::shared_ptr<br::iprocessor> get_processor(const std::string&, const std::string&,
                                                  std::string& member) override
    {
        member = "default";
        return p_;
    }

private:
    std::shared_ptr<br::iprocessor> p_;
};

int usage()
{
    std::cerr << "usage: request_pipeline_daemon --log FILE [--port P] [--bump-mode N] [--tunnel-block N] "
                 "[--sslbump 0|1] [--category HOST=NAME]... [--block NAME]... [--non-bumped NAME]...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    icap::icap_config cfg;
    cfg.server_text = "Halvetra/7.1.0.3141/amd64";
    cfg.threads = 2;
    cfg.port = "0";
    br::policy policy;
    policy.name = L"e2e";
    std::string log;
    const categories::mapper mapper;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string v = argv[++i];
        if (k == "--port") {
            cfg.port = v;
        } else if (k == "--log") {
            log = v;
        } else if (k == "--bump-mode") {
            policy.bump_mode = std::stoi(v);
        } else if (k == "--tunnel-block") {
            policy.tunnel_block = std::stoi(v);
        } else if (k == "--sslbump") {
            policy.sslbump = v == "1";
        } else if (k == "--category") {
            const auto eq = v.find('=');
            if (eq == std::string::npos) {
                return usage();
            }
            policy.recategorized_domains[v.substr(0, eq)] |=
                static_cast<std::int64_t>(mapper.map_subscription(v.substr(eq + 1)));
        } else if (k == "--block") {
            policy.rule_categories.blocked |= mapper.map_subscription(v);
        } else if (k == "--non-bumped") {
            policy.non_bumped_categories |= mapper.map_subscription(v);
        } else {
            return usage();
        }
    }
    if (log.empty()) {
        return usage();
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The block page template lives beside the log.
    const auto page = std::filesystem::path(log).parent_path() / "blocked_page.html";
    std::ofstream(page) << "<html><body>blocked by the request pipeline: {{MODULE}} {{URI}}</body></html>";
    policy.response_options.product_name = "Halvetra";
    policy.response_options.product_version = "7.1.0.3141";
    policy.response_options.blocked_page = page.string();
    policy.response_options.bypass_page = page.string();
    policy.response_options.blocked_image = page.string();

    br::services_ex services;
    services.responder =
        br::responder_factory::create_responder(policy.name, false, false, policy.response_options);
    // Nothing listens on port 1: every lookup fails, and no check here asks.
    services.video_finder = yt::factory::create(1, "", std::make_shared<quiet_video_logger>());

    auto processor = std::make_shared<pipeline_processor>(policy, services, log);
    auto server = icap::server_factory::get_icap_server(cfg, std::make_shared<discarding_writer>(),
                                                        std::make_shared<one_policy>(processor));
    std::thread runner([server] { server->run(); });
    std::cout << "listening " << server->local_port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server->stop();
    runner.join();
    std::cout << "stopped" << std::endl;
    return 0;
}
