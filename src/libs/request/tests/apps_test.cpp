/*
 * Tests the adapter that makes searches safe and limits Google apps to the allowed domains. Its
 * constructor takes the rules and loads the safe-search providers from a folder. should_adapt then
 * either adds a provider's suffix to the request target or sets the X-GoogApps-Allowed-Domains
 * header, and it changes the request in place. The tests look at the request afterwards and at
 * what was recorded in object_info.
 */
#include "pipeline_fixture.h"
#include "request/apps.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

// A safe-search folder with two providers: "finder" for hosts containing
// "search.example", "gsearch" for hosts containing "google.com", both for
// targets containing "/search?".
std::wstring safe_search_folder(const temp_dir& dir)
{
    // Each provider is a folder of its own with the files host, query and suffix. The folder's
    // name is what the adapter later reports as the provider.
    for (const char* provider : {"finder", "gsearch"}) {
        dir.write(std::string("safesearch/") + provider + "/query", "/search?\n");
        dir.write(std::string("safesearch/") + provider + "/suffix", "&safe=active\n");
    }
    dir.write("safesearch/finder/host", "search.example\n");
    dir.write("safesearch/gsearch/host", "google.com\n");
    const auto folder = (dir.path() / "safesearch").string();
    return std::wstring(folder.begin(), folder.end());
}

TEST(apps_adapter, safe_search_and_allowed_domains)
{
    temp_dir dir;
    const struct {
        const char* name;
        bool safe_search;
        // An empty string turns the apps header off, even for a host such as mail.google.com.
        const char* allowed;
        std::shared_ptr<http::request> request;
        br::module_type module; // none: unchanged
        // The target expected after the call. The suffix goes at the very end, so "/search?q=x"
        // becomes "/search?q=x&safe=active", and an absolute target keeps its scheme and host.
        const char* target;
        // The header value expected after the call, empty if it is absent. When a search is
        // rewritten it stays empty even on an apps host, so one call makes only one of the two
        // changes. The apps header needs google.com itself or a subdomain, so "notgoogle.com" gets
        // none. A HEAD request can receive the header, although its search is not rewritten.
        const char* header;
    } rows[] = {
        {"search rewritten", true, "", get("www.search.example", "/search?q=x"), br::module_type::safe_search,
         "/search?q=x&safe=active", ""},
        {"absolute target rewritten", true, "", make_request("GET", "http://search.example/search?q=x"),
         br::module_type::safe_search, "http://search.example/search?q=x&safe=active", ""},
        {"safe search wins over the apps header", true, "corp.example", get("www.google.com", "/search?q=x"),
         br::module_type::safe_search, "/search?q=x&safe=active", ""},
        {"an apps host that is no search", true, "corp.example", get("www.google.com", "/mail"),
         br::module_type::apps, "/mail", "corp.example"},
        {"POST search", true, "", make_request("POST", "/search?q=x", {{"Host", "search.example"}}),
         br::module_type::safe_search, "/search?q=x&safe=active", ""},
        {"HEAD search not rewritten", true, "",
         make_request("HEAD", "/search?q=x", {{"Host", "search.example"}}), br::module_type::none,
         "/search?q=x", ""},
        {"not a search page", true, "", get("search.example", "/about"), br::module_type::none, "/about", ""},
        {"safe search off", false, "", get("search.example", "/search?q=x"), br::module_type::none,
         "/search?q=x", ""},
        {"apps host", false, "corp.example", get("mail.google.com", "/"), br::module_type::apps, "/",
         "corp.example"},
        {"apps host in capitals", false, "corp.example", get("MAIL.GOOGLE.COM", "/"), br::module_type::apps,
         "/", "corp.example"},
        {"HEAD to an apps host", false, "corp.example", make_request("HEAD", "/", {{"Host", "google.com"}}),
         br::module_type::apps, "/", "corp.example"},
        {"client's own value replaced", false, "corp.example",
         get("google.com", "/", {{"X-GoogApps-Allowed-Domains", "evil.example"}}), br::module_type::apps, "/",
         "corp.example"},
        {"not on a label boundary", false, "corp.example", get("notgoogle.com", "/"), br::module_type::none,
         "/", ""},
        {"no allowed domains", false, "", get("mail.google.com", "/"), br::module_type::none, "/", ""},
    };
    for (const auto& row : rows) {
        br::rule_apps rules;
        rules.enable_safe_search = row.safe_search;
        // Writes the same files again for each row, so the folder is complete before the adapter
        // is built from it.
        rules.safe_search_folder = safe_search_folder(dir);
        rules.allowed_domains = row.allowed;
        const br::apps adapter(rules);
        br::object_info info;
        info.scan_flags = 0; // the adapter does not look at the groups
        // A marker: it must still be there when nothing is adapted and be replaced by the host
        // when something is.
        info.scan_info.result_text = "earlier";
        const auto result = adapter.should_adapt(row.request, info);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(result.response, nullptr);
        EXPECT_EQ(row.request->uri, row.target);
        EXPECT_EQ(header(*row.request, "X-GoogApps-Allowed-Domains"), row.header);
        if (row.module == br::module_type::none) {
            EXPECT_EQ(br::number(result.verdict), 0);
            EXPECT_EQ(info.scan_info.result_text, "earlier"); // left as it was
            continue;
        }
        EXPECT_EQ(br::number(result.verdict), 2);
        EXPECT_EQ(info.scan_info.module, row.module);
        EXPECT_EQ(info.scan_info.result_text, row.request->get_host());
        if (row.module == br::module_type::safe_search) {
            // The provider's name.
            const bool google = row.request->get_host().find("google") != std::string::npos;
            EXPECT_EQ(info.scan_info.result_details, google ? "gsearch" : "finder");
        } else {
            // The apps header has no provider to name, so the details stay empty.
            EXPECT_EQ(info.scan_info.result_details, "");
        }
    }
}

// The folder is read while the adapter is being built, so a bad path shows up there and not at the
// first request. With safe search off the same path does no harm, because construction succeeds
// without it.
TEST(apps_adapter, unreadable_safe_search_folder_fails_the_build)
{
    br::rule_apps rules;
    rules.enable_safe_search = true;
    rules.safe_search_folder = L"/nonexistent/safesearch";
    EXPECT_THROW(br::apps{rules}, std::exception);
    rules.enable_safe_search = false;
    EXPECT_NO_THROW(br::apps{rules});
}

} // namespace
