// Feeds outside bytes to the HTML check: the first line is a filter text as
// a downloaded list could hold it, the rest a page. Besides crashes it checks
// that the end-of-page comment cannot be closed by the filter text: a
// rewritten page holds exactly one "-->" after the scanner's mark, its last
// seven bytes.
#include "adblock/scanner.h"
#include "http/request.h"
#include "http/response.h"
#include "localization/factory.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "response/html.h"
#include "response/token_scanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Hides every element with a class or id word "ad", naming `filter`.
struct hide_ad final : zradb::tag_scanner {
    std::string filter;
    std::int32_t scan(const zradb::list_kinds&, const zradb::response::document_properties&,
                      const zradb::response::html_tag& tag, zradb::response::additional_info& info,
                      zradb::list_kinds& matched) override
    {
        matched.reset();
        for (const auto* words : {&tag.classes, &tag.ids}) {
            for (const auto& w : *words) {
                if (w == "ad") {
                    info.matched_rules.push_back(filter);
                    matched.set(0);
                    return 1;
                }
            }
        }
        return 0;
    }
};

std::shared_ptr<localization::factory> codecs()
{
    static const auto f = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("hv_fuzz_resp_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "icudt51l.dat") << "x";
        auto made = std::make_shared<localization::factory>((dir / "icudt51l.dat").wstring());
        std::filesystem::remove_all(dir);
        return made;
    }();
    return f;
}

std::size_t count(const std::string& text, const char* what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string filter = input.substr(0, newline);
    const std::string page = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    // The filter text alone: nothing in it may end a comment.
    const std::u16string safe = br::comment_safe_text(filter);
    if (safe.find(u"--") != std::u16string::npos || safe.find(u'>') != std::u16string::npos) {
        std::abort();
    }

    static const auto lists = std::make_shared<hide_ad>();
    lists->filter = filter;
    br::services_ex services;
    services.codecs = codecs();
    services.tag_scanner = lists;
    br::policy policy;
    policy.rule_adult.fulltext_detection_maximum_size = 1 << 20;
    const br::html check(policy, services);

    auto response = std::make_shared<http::response>();
    response->status_code = 200;
    response->headers.set_header("Content-Type", "text/html; charset=utf-8");
    response->body = std::make_shared<std::string>(page);
    auto request = std::make_shared<http::request>();
    request->headers.set_header("Host", "fuzz.test");
    br::object_info record;
    record.scan_flags = 8;
    const auto result = check.process_response(false, request, response, record);
    if (result.verdict == br::response_verdict::rewritten) {
        // The comment is left out where the page ends inside a textarea,
        // plaintext, a title or a script; where it is written, it ends the page.
        const std::string& body = *response->body;
        // With its "<!--": a filter's text never holds "--", so only the page can.
        const char* const heading = "<!--\r\n\r\nThis HTML was scanned by Halvetra, matched filters:";
        const auto written = count(body, heading);
        const auto had = count(page, heading);
        if (written <= had) {
            return 0; // no comment (a rewritten tag may even have held the text)
        }
        if (written != had + 1) {
            std::abort();
        }
        const auto mark = body.rfind(heading);
        const auto end = body.find("-->", mark);
        if (end == std::string::npos || end + 5 != body.size()) {
            std::abort();
        }
    }
    return 0;
}
