/*
 * Runs one set of method, domain, URL and user agent rules against a table of requests, with and
 * without case folding. Each row builds its own check, sets the scan flags and calls should_block,
 * which returns the verdict and also records the matched rule in the object info. For blocked rows
 * the test then compares that record and the rendered page, so both must name the same rule.
 */
#include "check_fixture.h"
#include "request/sanitation.h"
#include "response/block_page/page_generator.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

TEST(sanitation, request_rules)
{
    temp_dir dir;
    br::rule_http rules;
    // Written in lower case, yet it matches POST and Post, and the reported rule is the upper-case
    // form.
    rules.methods = {"post"};
    // A leading dot covers the domain itself and its subdomains. thunder.example ends in
    // under.example but lacks the dot boundary, so it passes.
    rules.domains = {"Blocked.Example", ".under.example"};
    // The unbalanced parenthesis and the empty entry must neither stop construction nor disable
    // the valid expression beside them.
    rules.urls = {"http://files\\.example/.*\\.EXE", "http://broken\\.example/(", ""};
    rules.useragents = {".*BadBot.*"};
    // Flags of 63 leave the rules active; 63 & ~32 = 31 clears the bit they depend on, so the same
    // POST passes.
    const struct {
        bool ignore_case;
        std::shared_ptr<http::request> request;
        std::uint64_t flags;
        const char* rule; // empty: passes
        const char* uri;
    } rows[] = {
        {true, make_request("POST", "/form", {{"Host", "x.example"}}), 63, "POST", "http://x.example/form"},
        {true, make_request("Post", "/form", {{"Host", "x.example"}}), 63, "POST", "http://x.example/form"},
        {true, get("BLOCKED.example", "/"), 63, "blocked.example", "http://blocked.example/"},
        {true, get("sub.blocked.example", "/"), 63, "", ""}, // a plain domain covers only itself
        {true, get("a.b.under.example", "/"), 63, ".under.example", "http://a.b.under.example/"},
        {true, get("under.example", "/"), 63, ".under.example", "http://under.example/"},
        {true, get("thunder.example", "/"), 63, "", ""},
        {true, get("Files.example", "/Setup.exe"), 63, "http://files\\.example/.*\\.EXE",
         "http://files.example/setup.exe"},
        {false, get("Files.example", "/Setup.exe"), 63, "", ""}, // case kept: .exe is not .EXE
        {false, get("Files.example", "/Setup.EXE"), 63, "http://files\\.example/.*\\.EXE",
         "http://files.example/Setup.EXE"},                     // the host in the URL is always lower-case
        {true, get("files.example", "/a.exe.txt"), 63, "", ""}, // the whole URL must match
        {true, get("ok.example", "/", {{"User-Agent", "Mozilla badbot/1"}}), 63, ".*BadBot.*",
         "http://ok.example/"},
        {false, get("ok.example", "/", {{"User-Agent", "Mozilla badbot/1"}}), 63, "", ""},
        {true, get("ok.example", "/"), 63, "", ""},      // no user agent: not compared
        {true, get("broken.example", "/("), 63, "", ""}, // a broken expression blocks nothing
        {true, make_request("POST", "/form", {{"Host", "x.example"}}), 63 & ~32, "", ""},
    };
    for (const auto& row : rows) {
        // Built per row because case folding is fixed at construction.
        const br::sanitation check(row.ignore_case, rules, make_responder(dir));
        br::object_info info;
        info.scan_flags = row.flags;
        const auto result = check.should_block(row.request, info);
        SCOPED_TRACE(row.request->method + " " + row.request->uri + " ignore_case " +
                     std::to_string(row.ignore_case));
        EXPECT_EQ(br::number(result.verdict), *row.rule ? 1 : 0);
        // A passing request must carry no response, and there is no record or page to compare.
        if (!*row.rule) {
            EXPECT_EQ(result.response, nullptr);
            continue;
        }
        EXPECT_EQ(info.scan_info.module, br::module_type::sanitation);
        EXPECT_EQ(info.scan_info.result_text, row.rule);
        EXPECT_EQ(info.scan_info.result_details, "");
        EXPECT_EQ(page_text(result),
                  std::string("sanitation|") + row.uri + "|" + br::html_escape(row.rule) + " ||");
    }
}

} // namespace
