/*
 * Checks the build number text, the failure on a taken port and the JSON escapes, using a real
 * local listener for the port.
 */
#include "lookupd/frame.h"

#include <gtest/gtest.h>

namespace lookupd {
namespace {

TEST(FrameTest, BuildNumberOfTheShippedAndOfAnEmptyBuildString)
{
    EXPECT_EQ(Number(common::ParseBuildIdentity("7.1.0.3141-amd64-linux-ubuntu18")),
              "7.1.0.3141 (amd64, linux, ubuntu18)");
    EXPECT_EQ(Number(common::ParseBuildIdentity("")), "0.0.0.0 (amd64, windows, windows)");
}

TEST(FrameTest, APortInUseFailsTheServer)
{
    // Port 0 lets the system pick a free port; `first` stays alive, so that port is still held
    // when the second bind is tried.
    auto first = Server::New(0, {});
    ASSERT_FALSE(first.error);
    auto second = Server::New(first.value->Port(), {});
    EXPECT_TRUE(second.error);
    EXPECT_NE(second.error.message().find("cannot listen on 127.0.0.1:"), std::string::npos);
}

TEST(FrameTest, HtmlSafeJsonEscapesOnlyInsideTexts)
{
    EXPECT_EQ(HtmlSafeJson(common::Json{{"a<b", "x&y>"}}).value, "{\"a\\u003cb\":\"x\\u0026y\\u003e\"}");
    // The byte 0xff never occurs in valid UTF-8.
    EXPECT_TRUE(HtmlSafeJson(common::Json("\xff")).error);
}

} // namespace
} // namespace lookupd
