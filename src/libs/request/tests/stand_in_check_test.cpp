// How a new request check joins the pipeline: its own class (here, one that
// blocks one host) and one row in the list of checks.
#include "checks/block.h"
#include "checks/request_url.h"
#include "http/response.h"
#include "pipeline_fixture.h"
#include "request/analyzer_req.h"
#include "request/check.h"

#include <gtest/gtest.h>

namespace {

using namespace request_test;

class blocks_one_host : public br::request_check {
public:
    explicit blocks_one_host(std::shared_ptr<const br::iresponder> responder)
        : responder_(std::move(responder))
    {
    }

    br::request_result should_block(const std::shared_ptr<http::request>& request,
                                    br::object_info& info) const override
    {
        if (request->get_host().rfind("stand-in.example", 0) != 0) {
            return {};
        }
        const utility::timing timer;
        br::block_reason reason;
        reason.module = br::module_type::custom_categories;
        reason.result_text = "stand-in.example";
        reason.uri = br::get_url(request);
        return br::block_request(*responder_, timer, info, std::move(reason));
    }

private:
    std::shared_ptr<const br::iresponder> responder_;
};

TEST(request_check_list, a_check_added_by_one_row_blocks_its_host)
{
    temp_dir dir;
    br::policy p;
    p.name = L"test";
    auto checks = br::default_request_checks();
    checks.push_back({"stand_in", true, [](const br::policy&, const br::services_ex& s) {
                          return std::make_shared<const blocks_one_host>(s.responder);
                      }});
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
