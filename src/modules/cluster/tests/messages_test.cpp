/*
 * Checks the building blocks of the cluster protocol without a network: the names made from a
 * configuration version, the JSON form of the messages, the reading of the version files, the node
 * list and Base64. Each test builds its own objects, so none depends on another or on an order.
 * Encoded messages are compared as text, which fixes key names and key order as well as values.
 * The node list is also written from several threads at once.
 */
#include "cluster/messages.h"

#include <gtest/gtest.h>
#include <hv_test/temp_dir.h>
#include <thread>

namespace {

TEST(ConfigVersion, IdentityAndArchiveNames)
{
    const cluster::ConfigVersion version{12, 1500000000};
    EXPECT_EQ(version.IdentityText(), "12-1500000000");
    EXPECT_EQ(version.ArchiveName(), "1500000000-12.zip");
}

TEST(Messages, KeysInOrderAndDefaultsForMissingKeys)
{
    // The percent sign in the host name must come out unchanged.
    cluster::HeartbeatCommand heartbeat{"host%1", "10.0.0.2", "7.1.0.3141", "linux", "3-17"};
    EXPECT_EQ(
        common::EncodeJson(heartbeat).dump(),
        R"({"hostname":"host%1","ip":"10.0.0.2","version":"7.1.0.3141","os":"linux","config_version":"3-17"})");
    cluster::NodeInfo info{"linux", "3-17", "10.0.0.2", "n", "7.1.0.3141", 99};
    EXPECT_EQ(
        common::EncodeJson(info).dump(),
        R"({"os":"linux","config_version":"3-17","ip":"10.0.0.2","hostname":"n","product_version":"7.1.0.3141","timestamp":99})");

    // The unknown key is skipped, and the two absent numbers keep their zeros.
    cluster::HeartbeatCommandStatus status;
    ASSERT_FALSE(common::DecodeJson(common::Json::parse(R"({"version":"7.1.0.3141","unknown":1})"), status));
    EXPECT_EQ(status.Version, "7.1.0.3141");
    EXPECT_EQ(status.ConfigVersion, 0);
    EXPECT_EQ(status.ConfigTimestamp, 0);

    cluster::HeartbeatCommand without_os;
    ASSERT_FALSE(common::DecodeJson(common::Json::parse(R"({"ip":"1.2.3.4"})"), without_os));
    EXPECT_EQ(without_os.Os, "");
}

TEST(VersionFiles, ReadBothOrTheFirstError)
{
    hv_test::temp_dir dir;
    // The temporary folder itself serves as the etc folder, so both version files lie directly in
    // it.
    common::Folders folders{dir.file("bin"), dir.str(), dir.file("var"), "linux"};
    cluster::ConfigVersion config;
    cluster::ProductVersion product;
    // A true result is an error: it is expected with no file and with config.json alone, and goes
    // away once both exist.
    EXPECT_TRUE(cluster::DeserializerConfigAndProductVersion(folders, config, product));
    dir.write("config.json", R"({"version":12,"timestamp":1500000000})");
    EXPECT_TRUE(cluster::DeserializerConfigAndProductVersion(folders, config, product));
    dir.write("version.json", R"({"version":"7.1.0.3141"})");
    ASSERT_FALSE(cluster::DeserializerConfigAndProductVersion(folders, config, product));
    EXPECT_EQ(config, (cluster::ConfigVersion{12, 1500000000}));
    EXPECT_EQ(product.Version, "7.1.0.3141");
}

TEST(Nodes, OneEntryPerIpReplacedWholeUnderConcurrentWriters)
{
    cluster::Nodes nodes;
    nodes.AddOrUpdateNode("linux", "1-1", "", "a", "7", 1);
    // Both calls use the empty address as key, so the second replaces the first entirely, even
    // overwriting "linux" with an empty text.
    nodes.AddOrUpdateNode("", "2-2", "", "b", "7", 2);
    auto list = nodes.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Hostname, "b");
    EXPECT_EQ(list[0].Os, "");
    EXPECT_EQ(list[0].Timestamp, 2);

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&nodes, t] {
            for (int i = 0; i < 200; ++i)
                nodes.AddOrUpdateNode("linux", "1-1", "10.0.0." + std::to_string(i % 50), "h", "7", t);
        });
    for (auto& w : writers)
        w.join();
    // The 50 addresses plus the entry with the empty address from above.
    EXPECT_EQ(nodes.List().size(), 51u);
}

TEST(Base64, RoundTripAndStrictDecoding)
{
    // The explicit length 5 keeps the bytes after the leading zero, where a plain literal would
    // end.
    for (const std::string& bytes :
         std::vector<std::string>{"", "a", "ab", "abc", std::string("\0\xff\x10zz", 5)}) {
        auto decoded = cluster::DecodeBase64(cluster::EncodeBase64(bytes));
        ASSERT_FALSE(decoded.error);
        EXPECT_EQ(decoded.value, bytes);
    }
    EXPECT_EQ(cluster::EncodeBase64("ab"), "YWI=");
    // In turn: missing padding, padding in the middle, a character outside the alphabet, padding
    // alone and a trailing newline.
    for (const char* bad : {"YWI", "Y=I=", "YW*=", "====", "YWI=\n"})
        EXPECT_TRUE(cluster::DecodeBase64(bad).error) << bad;
}

} // namespace
