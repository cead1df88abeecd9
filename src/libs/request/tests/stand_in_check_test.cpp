// How a new request check joins the pipeline: its own file (here, a check
// that blocks one host) and one line that adds its row to the list of checks.
#include "http/response.h"
#include "pipeline_fixture.h"
#include "request/analyzer_req.h"
#include "tools/stand_in_check.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

TEST(request_check_list, a_check_added_by_one_row_blocks_its_host)
{
    temp_dir dir;
    br::policy p;
    p.name = L"test";
    auto checks = br::default_request_checks();
    checks.push_back(stand_in_check_row());
    const br::analyzer_req analyzer(p, make_services(dir), checks);

    const struct {
        const char* name;
        std::shared_ptr<http::request> request;
        br::request_verdict verdict;
    } rows[] = {
        {"its host", get("stand-in.example", "/page"), br::request_verdict::block},
        {"its host through CONNECT", make_request("CONNECT", "stand-in.example:443"),
         br::request_verdict::block},
        {"another host", get("other.example", "/page"), br::request_verdict::allow},
        {"another host through CONNECT", make_request("CONNECT", "other.example:443"),
         br::request_verdict::allow},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        br::object_info info;
        const auto result = row.request->method == "CONNECT"
                                ? analyzer.analyze_connect_request(row.request, info)
                                : analyzer.analyze_normal_request(row.request, info);
        EXPECT_EQ(result.verdict, row.verdict);
        if (row.verdict == br::request_verdict::block) {
            ASSERT_NE(result.response, nullptr);
            EXPECT_EQ(result.response->status_code, 403);
            EXPECT_EQ(info.scan_info.module, br::module_type::custom_categories);
            EXPECT_EQ(info.scan_info.result_text, "stand-in.example");
        } else {
            EXPECT_EQ(result.response, nullptr);
        }
    }

    // The list without the row does not know the host.
    const br::analyzer_req without(p, make_services(dir));
    br::object_info info;
    EXPECT_EQ(without.analyze_normal_request(get("stand-in.example", "/page"), info).verdict,
              br::request_verdict::allow);
}

} // namespace
