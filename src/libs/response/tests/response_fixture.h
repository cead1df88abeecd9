#pragma once
// Shared pieces of the response check tests: a real responder and phrase
// matcher over small files, codecs over Debian's ICU, and stand-ins for the
// engines whose calls the tests watch.

#include "adblock/scanner.h"
#include "classifiers/person_matcher.h"
#include "classifiers/phrase_loader.h"
#include "classifiers/phrase_matcher.h"
#include "engines/content_engines.h"
#include "http/request.h"
#include "http/response.h"
#include "hv_test/temp_dir.h"
#include "localization/factory.h"
#include "policy/policy.h"
#include "policy/responder.h"
#include "policy/services.h"
#include "response/block_page/responder.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace response_test {

namespace fs = std::filesystem;

using hv_test::temp_dir;

inline std::shared_ptr<localization::factory> codecs()
{
    static const auto f = [] {
        temp_dir dir;
        return std::make_shared<localization::factory>(fs::path(dir.write("icudt51l.dat", "x")).wstring());
    }();
    return f;
}

// The page shows what the check handed over: module, URI, result and
// categories, then the debug text.
inline std::shared_ptr<br::iresponder> make_responder(const temp_dir& dir)
{
    br::response_options o;
    o.product_name = "Halvetra";
    o.product_version = "7.1.0.3141";
    o.blocked_page =
        dir.write("page.html", "{{MODULE}}|{{URI}}|{{RESULT_INFO}}|{{CATEGORIES}}|{{DEBUG_INFO}}");
    o.bypass_page = dir.write("bypass.html", "");
    o.blocked_image = dir.write("image.gif", "GIF89a");
    o.hide_result_info = false;
    o.show_debug = true;
    return br::responder_factory::create_responder(L"test", false, false, o);
}

// Phrases: "casino" 20, "poker" 15, "jackpot" 50.
inline std::shared_ptr<adult::phrases::imatcher> make_phrases(const temp_dir& dir)
{
    const auto file = dir.write("weighted.conf", "<casino><20>\n<poker><15>\n<jackpot><50>\n");
    return adult::phrases::matcher_factory::get_matcher(adult::phrases::loader_factory::get_loader({file}),
                                                        false);
}

// Answers what `detect` says and counts its calls.
struct fake_stream_engine final : vq::content::stream_engine {
    std::function<vq::content::detection(const std::string&, const std::string&)> detect;
    mutable std::mutex lock;
    mutable int calls = 0;
    mutable std::string last_name;
    vq::content::detection analyze(const std::string& name, const std::string& data) const override
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++calls;
        last_name = name;
        return detect ? detect(name, data) : vq::content::detection{};
    }
};

// Hides tags whose class or id words are listed; notes every tag offered.
// Serialises its callers, as the real scanners may be called from any thread.
struct fake_tag_scanner final : zradb::tag_scanner {
    std::mutex lock;
    std::set<std::string> words;
    std::vector<zradb::response::html_tag> offered;
    std::vector<std::string> hosts;
    zradb::list_kinds last_enabled;
    std::int32_t scan(const zradb::list_kinds& enabled, const zradb::response::document_properties& page,
                      const zradb::response::html_tag& tag, zradb::response::additional_info& info,
                      zradb::list_kinds& matched) override
    {
        const std::lock_guard<std::mutex> hold(lock);
        offered.push_back(tag);
        hosts.push_back(page.host);
        last_enabled = enabled;
        matched.reset();
        for (const auto* list : {&tag.classes, &tag.ids}) {
            for (const auto& w : *list) {
                if (words.count(w)) {
                    info.matched_rules.push_back("easylist.txt:" + w);
                    matched.set(0);
                    return 1;
                }
            }
        }
        return 0;
    }
};

// Looks at the temporary file while it exists: its size, mode and bytes.
struct fake_image_matcher final : adult::image::imatcher {
    std::mutex lock;
    bool answer = false;
    int calls = 0;
    std::string path;
    std::string bytes;
    mode_t mode = 0;
    bool is_person(const std::string& p) override
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++calls;
        path = p;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            mode = st.st_mode;
        }
        std::ifstream in(p, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        return answer;
    }
};

inline std::shared_ptr<http::request> get(const std::string& host, const std::string& target = "/")
{
    auto r = std::make_shared<http::request>();
    r->method = "GET";
    r->uri = target;
    r->version = "HTTP/1.1";
    if (!host.empty()) {
        r->headers.set_header("Host", host);
    }
    return r;
}

inline std::shared_ptr<http::response> make_response(std::uint32_t status,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     const char* body = nullptr)
{
    auto r = std::make_shared<http::response>();
    r->version = "HTTP/1.1";
    r->status_code = status;
    r->reason = "OK";
    for (const auto& [name, value] : headers) {
        r->headers.set_header(name, value);
    }
    if (body) {
        r->body = std::make_shared<std::string>(body);
    }
    return r;
}

// What the block page shows (the padding after it cut off).
template <typename R>
std::string page_text(const R& r)
{
    if (!r.response || !r.response->body) {
        return {};
    }
    const auto& body = *r.response->body;
    return body.substr(0, body.find_last_not_of(' ') + 1);
}

} // namespace response_test
