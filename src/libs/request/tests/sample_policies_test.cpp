// Every policy of the sample configuration builds its responder, compiled
// exclusions and request rules, and its block page comes from the sample
// templates.
#include "check_fixture.h"
#include "checks/block.h"
#include "checks/request_url.h"
#include "config/storage_factory.h"
#include "request/sanitation.h"
#include "request/whitelister.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

TEST(sample_policies, build_their_checks_and_block_pages)
{
    // The temporary root takes the shape of an installation, because the configuration is loaded
    // through paths derived from it.
    temp_dir root;
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "var" / "temp");
    fs::copy(fs::path(HV_FIXTURES_DIR) / "etc_sample", root.path() / "etc", fs::copy_options::recursive);
    // Both lists hold just their header line, so they contribute no filter.
    root.write("var/spool/adblock/easylist.txt", "[Adblock Plus 2.0]\n");
    root.write("var/spool/privacy/easyprivacy.txt", "[Adblock Plus 2.0]\n");
    const auto storage = cfg::storage_factory::get_config(cfg::install_paths::under(root.path().string()));
    // Without this, an empty configuration would skip the loop and the test would pass having
    // checked nothing.
    ASSERT_FALSE(storage->policies.empty());

    for (const auto& p : storage->policies) {
        // Narrows the wide name one character at a time, which is faithful only for ASCII names;
        // the title check below depends on it.
        const std::string name(p.name.begin(), p.name.end());
        SCOPED_TRACE(name);
        const auto responder = br::responder_factory::create_responder(
            p.name, p.exclusions.bypass_allowed, p.exclusions.bypass_token_required, p.response_options);
        const auto whitelister = br::whitelister_factory::create(p.exclusions);
        const br::sanitation rules(p.ignore_case_rules, p.rule_http, responder);

        const auto request = get("blocked.example", "/a?b=<c>");
        br::object_info info;
        info.incident_id = 77;
        // The flags must be set before should_block, which reads them. scan::all means that no
        // exclusion of the policy matched this host.
        info.scan_flags = whitelister->found("blocked.example", "", br::get_url(request));
        EXPECT_EQ(info.scan_flags, br::scan::all);
        EXPECT_EQ(br::number(rules.should_block(request, info).verdict), 0);

        const utility::timing timer;
        // The block is raised directly with a made-up category result, so the page is rendered
        // although none of the request rules fired.
        const auto result = br::block_request(
            *responder, timer, info,
            {br::module_type::categories, "blocked.example", "gambling", "", br::get_url(request)});
        ASSERT_EQ(br::number(result.verdict), 1);
        const std::string& page = *result.response->body;
        // The query's <c> must reach the page escaped, as &lt;c&gt;.
        EXPECT_NE(page.find("<td id=\"uri\">http://blocked.example/a?b=&lt;c&gt;</td>"), std::string::npos);
        EXPECT_NE(page.find("<title>Blocked by " + name + " policy</title>"), std::string::npos);
        EXPECT_EQ(page.find("{{"), std::string::npos) << "every placeholder of the sample is a macro";
        // The form must appear exactly when the policy allows bypass; its token attribute is
        // compared only where the form exists.
        const bool bypass_form = page.find("id=\"bypass_form\"") != std::string::npos;
        EXPECT_EQ(bypass_form, p.exclusions.bypass_allowed);
        if (bypass_form) {
            EXPECT_NE(page.find(std::string("data-token-required=\"") +
                                (p.exclusions.bypass_token_required ? "true" : "false") + "\""),
                      std::string::npos);
        }
    }
}

} // namespace
