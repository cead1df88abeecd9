/*
 * Calls the cluster controller directly, without a server, and checks the status, headers and
 * exact JSON for an empty and a filled node table.
 */
#include "hvsyncd/daemon.h"

#include <gtest/gtest.h>

namespace {

TEST(GetClusterNodes, ListsTheTableAsJsonWithoutCrossOriginHeader)
{
    auto nodes = std::make_shared<cluster::Nodes>();
    hvsyncd::ClusterController controller(nodes);
    // Left blank, because the handler does not read the request.
    service::Request request;
    service::Response empty;
    controller.GetClusterNodes(empty, request);
    EXPECT_EQ(empty.result(), service::http::status::ok);
    EXPECT_EQ(empty.body(), "[]");
    EXPECT_EQ(empty[service::http::field::content_type], "application/json");
    EXPECT_EQ(empty[service::http::field::cache_control], "no-cache");
    EXPECT_EQ(empty.count(service::http::field::access_control_allow_origin), 0u);

    // Added after the controller was built, which shows that it reads the shared table on each
    // call. The quote in the host name must come back escaped, and the percent sign unchanged.
    nodes->AddOrUpdateNode("linux", "2-200", "10.0.0.2", "host%d\"", "7.1.0.3141", 5);
    service::Response listed;
    controller.GetClusterNodes(listed, request);
    EXPECT_EQ(listed.body(),
              R"([{"os":"linux","config_version":"2-200","ip":"10.0.0.2","hostname":"host%d\"",)"
              R"("product_version":"7.1.0.3141","timestamp":5}])");
}

} // namespace
