/*
 * Prepares what a policy engine run needs: a filled install root on disk, a processor selector
 * built from it, and requests and a response head to feed through it. A caller first runs
 * lay_out_root on a directory and then engine_for on the same one, since the engine's
 * configuration is read from there. list_hosts parses the same source files that lay_out_root
 * copies in, so the hosts it hands to browsing_mix are named by the lists in the root. The
 * requests and the page head are shared pointers that callers copy before processing, because an
 * adapted verdict changes the request it was given.
 */
#pragma once
// The sample install root with the real ad-block lists in place of the
// sample's, and a browsing mix for it: pages of everyday sites with their
// scripts, styles and images (with Referer and Accept as a browser sends
// them), about one request in seven to a host the lists name, and a few of
// the sample database's blocked names. Shared by the engine benchmark and
// the verdict dump.

#include "config/storage_factory.h"
#include "http/request.h"
#include "http/response.h"
#include "hv_test/policy_doubles.h"
#include "hv_test/sample_root.h"
#include "kernel_service/processors_builder.h"
#include "ldap/library.h"
#include "localization/factory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace policy_bench {

namespace fs = std::filesystem;

// EasyList and EasyPrivacy as Debian ships them; HV_ADBLOCK_LISTS_DIR overrides.
inline fs::path real_lists_dir()
{
    const char* dir = std::getenv("HV_ADBLOCK_LISTS_DIR");
    if (dir && *dir)
        return dir;
    return "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
           "assets/thirdparties/easylist";
}

// Lays out the sample root in `root`; with `real_lists`, EasyList and
// EasyPrivacy replace the sample's two small lists.
inline void lay_out_root(const fs::path& root, bool real_lists)
{
    // The sample goes down first because the real lists only overwrite two files in its tree.
    hv_test::lay_out_sample_root(root);
    if (!real_lists)
        return;
    const auto lists = real_lists_dir();
    for (const auto& [name, folder] :
         {std::pair{"easylist.txt", "adblock"}, {"easyprivacy.txt", "privacy"}}) {
        // Stops the run here with a message; list_hosts reads a file it cannot open as one without
        // lines, which would leave the mix without listed hosts.
        if (!fs::is_regular_file(lists / name))
            throw std::runtime_error((lists / name).string() + " is missing (webext-ublock-origin-firefox)");
        // Without overwrite_existing, copy_file fails when the target is already there.
        fs::copy_file(lists / name, root / "var" / "spool" / folder / name,
                      fs::copy_options::overwrite_existing);
    }
}

// Hosts of the lists' "||host^" rules.
inline std::vector<std::string> list_hosts()
{
    // Takes whole lines only: "||ads.example^$third-party" gives ads.example, while
    // "||ads.example/banner^" and an exception starting with "@@" give nothing. The last label
    // must be two or more letters, so a numeric address is passed over too.
    static const std::regex host_rule(R"(^\|\|([a-z0-9][a-z0-9.-]*\.[a-z]{2,})\^(\$.*)?$)");
    // The set drops hosts named by both lists and sorts the rest, so an index drawn in
    // browsing_mix does not depend on the order of the rules.
    std::set<std::string> hosts;
    for (const char* name : {"easylist.txt", "easyprivacy.txt"}) {
        std::ifstream in(real_lists_dir() / name);
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            // getline leaves the carriage return of a CRLF file in place, and the pattern would
            // then reject every rule.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (std::regex_match(line, m, host_rule))
                hosts.insert(m[1]);
        }
    }
    return {hosts.begin(), hosts.end()};
}

// Builds a GET with an absolute URI, the form a client sends to a proxy. Host and path are joined
// as they are, so the path must begin with a slash. An empty referer leaves the header out instead
// of sending it blank.
inline std::shared_ptr<http::request> browser_get(const std::string& host, const std::string& path,
                                                  const std::string& referer, const std::string& accept)
{
    auto r = std::make_shared<http::request>();
    r->method = "GET";
    r->uri = "http://" + host + path;
    r->version = "HTTP/1.1";
    r->headers.set_header("Host", host);
    r->headers.set_header("User-Agent",
                          "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0");
    r->headers.set_header("Accept", accept);
    if (!referer.empty())
        r->headers.set_header("Referer", referer);
    return r;
}

// The engine as the daemon builds it from the root laid out above.
inline std::shared_ptr<br::processors> engine_for(const fs::path& root)
{
    const auto config = cfg::storage_factory::get_config(cfg::install_paths::under(root.string()));
    const auto codecs = std::make_shared<localization::factory>((root / "bin" / "icudt51l.dat").wstring());
    const auto ldap = protocol::ldap::library_factory::init_openldap({0, ""});
    return hv::build_processors(config, {codecs, ldap, std::make_shared<hv_test::quiet_logger>()});
}

// The head of a 200 HTML page, for the response headers step.
inline std::shared_ptr<http::response> html_page_head()
{
    auto page = std::make_shared<http::response>();
    page->version = "HTTP/1.1";
    page->status_code = 200;
    page->reason = "OK";
    page->headers.set_header("Content-Type", "text/html; charset=utf-8");
    // Only a declared length: no body is attached, as the headers step is run on the head alone.
    page->headers.set_header("Content-Length", "48213");
    return page;
}

// `count` requests, the same on every run for the same seed and hosts.
inline std::vector<std::shared_ptr<http::request>> browsing_mix(const std::vector<std::string>& hosts,
                                                                std::size_t count, unsigned seed)
{
    static const char* sites[] = {
        "wikipedia.org", "github.com",     "stackoverflow.com", "debian.org",   "python.org",  "mozilla.org",
        "kernel.org",    "bbc.co.uk",      "theguardian.com",   "nytimes.com",  "lemonde.fr",  "spiegel.de",
        "elpais.com",    "corriere.it",    "reuters.com",       "apnews.com",   "lwn.net",     "imdb.com",
        "booking.com",   "ikea.com",       "openstreetmap.org", "gnu.org",      "archive.org", "nasa.gov",
        "europa.eu",     "gov.uk",         "example.com",       "news.example", "w3.org",      "cnn.com",
        "forbes.com",    "dailymail.co.uk"};
    // Repeated entries are weights: "www" comes up three times in nine here, and ".js" twice in
    // ten among the kinds below.
    static const char* subdomains[] = {"www", "www", "www", "static", "cdn", "img", "media", "assets", "en"};
    static const char* words[] = {"index",   "article", "news",   "2024",   "world", "sport",     "story",
                                  "main",    "app",     "bundle", "vendor", "style", "theme",     "logo",
                                  "photo",   "gallery", "video",  "player", "user",  "login",     "comments",
                                  "product", "cart",    "tag",    "docs",   "api",   "analytics", "track",
                                  "pixel",   "ads",     "banner", "promo",  "event", "collect"};
    struct kind {
        const char* ext;
        const char* accept;
    };
    static const kind kinds[] = {{"", "text/html,application/xhtml+xml,*/*;q=0.8"},
                                 {".html", "text/html,application/xhtml+xml,*/*;q=0.8"},
                                 {".js", "*/*"},
                                 {".js", "*/*"},
                                 {".css", "text/css,*/*;q=0.1"},
                                 {".png", "image/avif,image/webp,*/*"},
                                 {".jpg", "image/avif,image/webp,*/*"},
                                 {".gif", "image/avif,image/webp,*/*"},
                                 {".json", "application/json, text/plain, */*"},
                                 {".woff2", "application/font-woff2;q=1.0,*/*;q=0.8"}};
    static const char* category_blocked[] = {"casino.example/", "adult.example/gallery", "proxy.example/go"};
    // One generator serves every choice, so adding, removing or reordering a draw changes the
    // requests that follow. For the same seed and hosts, a smaller count gives the beginning of a
    // larger mix.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must be at least 1, because 0 - 1 wraps round to the largest size.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    std::vector<std::shared_ptr<http::request>> mix;
    mix.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string site = sites[pick(std::size(sites))];
        const std::string referer = "http://www." + site + "/" + words[pick(std::size(words))];
        std::string path;
        // Zero to three directories; the depth is drawn once, before the loop.
        for (std::size_t depth = pick(4); depth > 0; --depth)
            path += "/" + std::string(words[pick(std::size(words))]);
        const auto& k = kinds[pick(std::size(kinds))];
        path += "/" + std::string(words[pick(std::size(words))]) +
                (chance(0.4) ? std::to_string(pick(999)) : "") + k.ext;
        // About a third of the paths get one to three parameters, such as "?tag=512&user=7".
        if (chance(0.35)) {
            for (std::size_t n = 1 + pick(3), j = 0; j < n; ++j)
                path += (j ? "&" : "?") + std::string(words[pick(std::size(words))]) + "=" +
                        std::to_string(pick(100000));
        }
        // The position decides the branch, so the shares are fixed. This test comes first and wins
        // where both hold, as at 17 (17 % 7 is 3). Of 12000 requests, 240 go here and 1679 to
        // listed hosts.
        if (i % 50 == 17) {
            const std::string target = category_blocked[pick(std::size(category_blocked))];
            // For "adult.example/gallery" the slash is at 13, giving the host "adult.example" and
            // the path "/gallery"; each entry needs a slash.
            const auto slash = target.find('/');
            mix.push_back(browser_get(target.substr(0, slash), target.substr(slash), "", kinds[0].accept));
        } else if (i % 7 == 3 && !hosts.empty()) {
            std::string host = hosts[pick(hosts.size())];
            // A "||host^" rule covers subdomains as well, so half of these requests test that
            // match. The referer stays on the everyday site, which makes the request third-party.
            if (chance(0.5))
                host = std::string(subdomains[pick(std::size(subdomains))]) + "." + host;
            mix.push_back(browser_get(host, path, referer, k.accept));
        } else {
            const std::string host = std::string(subdomains[pick(std::size(subdomains))]) + "." + site;
            // An empty extension stands for a page opened directly, hence no referer.
            mix.push_back(browser_get(host, path, k.ext[0] ? referer : "", k.accept));
        }
    }
    return mix;
}

} // namespace policy_bench
