// Feeds outside requests to the request pipeline's own readers: the CONNECT
// analysis with its bump headers, the video-request parser and the word
// extraction of dynamic categorisation. Input lines are: method, request
// target, then header lines "Name: value". Besides crashes it checks that a
// CONNECT that goes on to Squid (not blocked) carries only the filter's own
// bump decision: at most one "X-SSL-Bump", valued "force" or "skip", and a
// reason only beside "skip".
#include "http/request.h"
#include "policy/services.h"
#include "request/analyzer_req.h"
#include "request/durozed.h"
#include "request/dynamic.h"
#include "response/block_page/responder.h"
#include "video_lookup/finder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

class quiet_video_logger final : public yt::ilogger {
public:
    void ytapi_error(const char*) override {}
    void preseed_file_load_error(const char*) override {}
};

struct pipeline {
    br::services_ex services;
    std::unique_ptr<br::analyzer_req> analyzers[3];
    std::unique_ptr<br::durozed> video;
    std::unique_ptr<br::dynamic> dynamic;

    pipeline()
    {
        const std::string page = "/tmp/fuzz_request_pipeline_" + std::to_string(::getpid()) + ".html";
        std::ofstream(page) << "{{URI}}";
        br::policy p;
        p.response_options.product_name = "Halvetra";
        p.response_options.product_version = "7.1.0.3141";
        p.response_options.blocked_page = p.response_options.bypass_page = p.response_options.blocked_image =
            page;
        p.rule_categories.blocked = 2;
        p.rule_http.domains = {"blocked.test"};
        p.tunnel_block = 1;
        p.non_bumped_categories = 4;
        services.responder =
            br::responder_factory::create_responder(L"fuzz", false, false, p.response_options);
        services.video_finder = yt::factory::create(1, "", std::make_shared<quiet_video_logger>());
        for (int mode = 0; mode < 3; ++mode) {
            p.bump_mode = mode;
            analyzers[mode] = std::make_unique<br::analyzer_req>(p, services);
        }
        video = std::make_unique<br::durozed>(p.rule_youtube, services);
        dynamic = std::make_unique<br::dynamic>(p.rule_adult, p.rule_dynamic, 2, nullptr, services.responder);
        ::unlink(page.c_str()); // read once, when the responder was made
    }
};

const pipeline& the_pipeline()
{
    static const pipeline instance;
    return instance;
}

bool same_name(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && !b[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto request = std::make_shared<http::request>();
    std::size_t start = 0;
    for (int line = 0; start <= input.size(); ++line) {
        auto end = input.find('\n', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        const std::string text = input.substr(start, end - start);
        start = end + 1;
        if (line == 0) {
            request->method = text;
        } else if (line == 1) {
            request->uri = text;
        } else if (const auto colon = text.find(':'); colon != std::string::npos && colon > 0) {
            const std::string value = text.substr(colon + 1);
            if (!value.empty()) {
                request->headers.entries.push_back({true, text.substr(0, colon), value});
            }
        }
    }
    const auto& p = the_pipeline();

    p.video->blocker().parse(request);
    std::string words;
    p.dynamic->extract_text(request, words);

    br::object_info info;
    info.categories = size > 0 ? data[0] & 6 : 0;
    const auto& analyzer = *p.analyzers[size > 1 ? data[1] % 3 : 0];
    try {
        if (analyzer.analyze_connect_request(request, info).verdict == br::request_verdict::block) {
            return 0; // answered with the block page; the request goes nowhere
        }
    } catch (const std::runtime_error&) {
        return 0; // the pipeline's own failures are allowed; crashes are not
    }
    int decisions = 0, reasons = 0;
    std::string decision;
    for (const auto& h : request->headers.entries) {
        if (h.known && same_name(h.name, "X-SSL-Bump")) {
            ++decisions;
            decision = h.value;
        }
        if (h.known && same_name(h.name, "X-SSL-Bump-Reason")) {
            ++reasons;
        }
    }
    if (decisions > 1 || (decisions == 1 && decision != "force" && decision != "skip") ||
        (reasons > 0 && (reasons > 1 || decision != "skip"))) {
        std::abort();
    }
    return 0;
}
