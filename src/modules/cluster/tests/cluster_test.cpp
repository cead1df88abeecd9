// A master and a node in one process over loopback: heartbeats, the install
// of a new configuration, refused archives and refused peers.
#include "cluster/management_client.h"
#include "cluster/management_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <hv_test/cluster_ca.h>
#include <hv_test/temp_dir.h>
#include <hv_test/zip_writer.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
// Both trees' version.json and the archive carry this value, so the two sides match unless a test
// rewrites one of them.
const std::string product = "7.1.0.3141";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 20 ms for about 10 seconds. The predicate runs before the deadline is looked at, so
// it is tried at least once.
template <typename Predicate>
bool eventually(Predicate predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Version 2 and timestamp 200 give {"version":2,"timestamp":200}. The exact text matters, because
// tests compare whole files with it.
std::string config_json(int version, std::int64_t timestamp)
{
    return R"({"version":)" + std::to_string(version) + R"(,"timestamp":)" + std::to_string(timestamp) + "}";
}

// Lays out a master at configuration 2-200 and a node at 1-100, both under one CA made afresh for
// each test. SetUp only prepares files; a test calls start_master and then start_node, since the
// node's settings need the port the master was given. Heartbeats are then driven by calling
// tickerFired directly, and their effects are read from the node's folders and from the shared
// node list.
class Cluster : public testing::Test {
protected:
    void SetUp() override
    {
        ca_pem = hv_test::make_cluster_ca_pem();
        master_folders = layout(master_dir, config_json(2, 200));
        master_dir.write("etc/myca.pem", ca_pem);
        // Port 0 lets the system pick a free port, which start_master then checks through
        // BoundPort.
        master_dir.write("etc/node/cluster_server.json",
                         R"({"enabled":true,"listen_address":"127.0.0.1","listen_port":0})");
        write_archive({});

        node_folders = layout(node_dir, config_json(1, 100));
        // Only the certificate blocks go to the node, while the master's file holds the whole PEM
        // from which the CA credential is loaded below.
        node_dir.write("etc/myca.pem", hv_test::certificate_blocks(ca_pem));
        node_dir.write("etc/node/own.txt", "kept");
        node_dir.write("var/db/config.sqlite", "old database");
        auto ca = cluster::LoadX509Certificate(master_dir.file("etc/myca.pem"));
        ASSERT_FALSE(ca.error);
        // The local result hides the member of the same name, hence the explicit this. It must be
        // set before issue_node_leaf, which signs with it.
        this->ca = ca.value;
        issue_node_leaf(false);
        marker = node_dir.file("restarted");
        // Each run appends one line, so the marker's content counts the restarts: "ran\n" means
        // exactly one.
        script = node_dir.write("cluster.sh", "#!/bin/sh\necho ran >> " + marker + "\n");
    }

    // Also runs when an assertion cut the test or SetUp short, so either pointer may still be
    // null. The node stops before the master it talks to.
    void TearDown() override
    {
        if (client)
            client->Stop();
        if (server)
            server->Stop();
    }

    common::Folders layout(const hv_test::temp_dir& dir, const std::string& config)
    {
        for (const auto* sub : {"bin", "etc/node", "var/temp", "var/db", "var/cluster"})
            fs::create_directories(dir.path() / sub);
        dir.write("etc/config.json", config);
        dir.write("etc/version.json", R"({"version":")" + product + "\"}");
        return {dir.file("bin"), dir.file("etc"), dir.file("var"), "linux"};
    }

    // The flag chooses between a server and a client leaf; the node needs the client kind. A
    // failed ASSERT leaves only this helper, and the caller goes on.
    void issue_node_leaf(bool server_use)
    {
        auto leaf = cluster::MakeLeaf(ca, server_use, {"node", {}, {"node"}});
        ASSERT_FALSE(leaf.error);
        node_dir.write("etc/node/cluster_node.pem", cluster::CredentialPem(leaf.value));
    }

    // The master's archive of configuration 2-200, with changes.
    void write_archive(std::vector<hv_test::zip_entry> changes, bool with_database = true)
    {
        // The node/cluster_client.json entry is a probe: it would switch the node off, and the
        // install test checks that it never replaces the node's own file.
        std::vector<hv_test::zip_entry> entries = {{"config.json", config_json(2, 200)},
                                                   {"version.json", R"({"version":")" + product + "\"}"},
                                                   {"trelvik/hvicap.json", "{\"new\":true}"},
                                                   {"node/cluster_client.json", "{\"enabled\":false}"}};
        if (with_database)
            entries.push_back({"config.sqlite", "new database"});
        // Changes are appended and do not replace entries of the same name. Passing config.json
        // for 3-300 therefore gives a list with two config.json entries, 2-200 first and 3-300
        // last.
        for (auto& change : changes)
            entries.push_back(change);
        // The archive name puts the timestamp first, 200-2, while the identity in heartbeats puts
        // the version first, 2-200.
        hv_test::write_zip(master_dir.file("var/cluster/200-2.zip"), entries);
    }

    void start_master()
    {
        auto made = cluster::ManagementServer::NewManagementServer(master_folders, nodes);
        ASSERT_FALSE(made.error) << made.error.message();
        server = std::move(made.value);
        ASSERT_FALSE(server->Start());
        ASSERT_NE(server->BoundPort(), 0);
    }

    // Needs a started master, whose port goes into the client's settings. The default interval of
    // an hour keeps the periodic tick out of the way of the ticks a test fires itself.
    void start_node(int interval = 3600)
    {
        node_dir.write("etc/node/cluster_client.json",
                       R"({"enabled":true,"server_address":"127.0.0.1","sync_interval":)" +
                           std::to_string(interval) + R"(,"server_port":)" +
                           std::to_string(server->BoundPort()) + "}");
        auto made = cluster::ManagementClient::NewManagementClient(node_folders);
        ASSERT_FALSE(made.error) << made.error.message();
        client = std::move(made.value);
        // Set before Start, so that an install runs the marker script and not a real restart.
        client->SetRestartCommand({"/bin/sh", script});
        client->SetRequestTimeout(std::chrono::seconds(5));
        ASSERT_FALSE(client->Start());
    }

    // The folders are declared before the server and client, so they are destroyed after them.
    hv_test::temp_dir master_dir{"hv-master"};
    hv_test::temp_dir node_dir{"hv-node"};
    common::Folders master_folders, node_folders;
    std::string ca_pem;
    cluster::Credential ca;
    std::string marker, script;
    // Shared with the server, so a test can see which heartbeats were recorded without asking over
    // the network.
    std::shared_ptr<cluster::Nodes> nodes = std::make_shared<cluster::Nodes>();
    std::unique_ptr<cluster::ManagementServer> server;
    std::unique_ptr<cluster::ManagementClient> client;
};

TEST_F(Cluster, NodeInstallsTheMastersConfigurationKeepingItsOwnNodeFolder)
{
    start_master();
    start_node();
    // One tick covers the heartbeat, the download and the swap of the trees, so the files can be
    // checked as soon as it returns.
    client->tickerFired();

    EXPECT_EQ(client->InstalledConfig(), (cluster::ConfigVersion{2, 200}));
    EXPECT_EQ(read(node_dir.path() / "etc/config.json"), config_json(2, 200));
    EXPECT_EQ(read(node_dir.path() / "etc/trelvik/hvicap.json"), "{\"new\":true}");
    EXPECT_EQ(read(node_dir.path() / "etc/node/own.txt"), "kept");
    EXPECT_FALSE(fs::exists(node_dir.path() / "etc/node/cluster_client.json.orig"));
    // The archive's node folder must be left out as a whole: neither its content nor a renamed
    // copy may appear.
    EXPECT_NE(read(node_dir.path() / "etc/node/cluster_client.json"), "{\"enabled\":false}");
    EXPECT_EQ(read(node_dir.path() / "etc/myca.pem"), hv_test::certificate_blocks(ca_pem));
    // The replaced tree stays beside the new one as etc.bak, and the old database as
    // config.sqlite.bak; the working folder etc.new must be gone.
    EXPECT_EQ(read(node_dir.path() / "etc.bak/config.json"), config_json(1, 100));
    EXPECT_FALSE(fs::exists(node_dir.path() / "etc.new"));
    EXPECT_EQ(read(node_dir.path() / "var/db/config.sqlite"), "new database");
    EXPECT_EQ(read(node_dir.path() / "var/db/config.sqlite.bak"), "old database");
    // The restart command may still be running when the tick returns, so its marker is waited for.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    EXPECT_EQ(read(marker), "ran\n");

    // The next heartbeat reports the new identity and asks for nothing more.
    client->tickerFired();
    auto listed = nodes->List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ConfigVersion, "2-200");
    EXPECT_EQ(listed[0].ProductVersion, product);
    EXPECT_EQ(listed[0].Os, "linux");
    EXPECT_EQ(read(marker), "ran\n");
}

TEST_F(Cluster, RefusedArchivesChangeNothing)
{
    // Each case rewrites the same 200-2.zip. A refusal leaves the node at 1-100, so the next tick
    // asks for the archive again and one running pair serves the whole table.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"corrupt archive",
         [&] { master_dir.write("var/cluster/200-2.zip", "PK\x03\x04 this is not a whole archive"); }},
        {"no database", [&] { write_archive({}, false); }},
        {"CA file",
         [&] {
             write_archive({{"myca.pem", ca_pem}});
         }},
        {"other configuration",
         [&] {
             // The file name still promises 2-200 while the added config.json says 3-300.
             write_archive({{"config.json", config_json(3, 300)}});
         }},
        {"entry outside etc",
         [&] {
             write_archive({{"../../escaped", "x"}});
         }},
    };
    start_master();
    start_node();
    for (const auto& [label, prepare] : cases) {
        prepare();
        client->tickerFired();
        EXPECT_EQ(client->InstalledConfig(), (cluster::ConfigVersion{1, 100})) << label;
        EXPECT_EQ(read(node_dir.path() / "etc/config.json"), config_json(1, 100)) << label;
        EXPECT_FALSE(fs::exists(node_dir.path() / "etc.bak")) << label;
        EXPECT_EQ(read(node_dir.path() / "var/db/config.sqlite"), "old database") << label;
        // A missing backup shows that the database swap was never begun, which the unchanged
        // content alone would not prove.
        EXPECT_FALSE(fs::exists(node_dir.path() / "var/db/config.sqlite.bak")) << label;
        EXPECT_FALSE(fs::exists(marker)) << label;
    }
    EXPECT_FALSE(fs::exists(node_dir.path() / "escaped"));
}

TEST_F(Cluster, OtherProductVersionOrMissingSudoInstallsNothingForGood)
{
    start_master();
    node_dir.write("etc/version.json", R"({"version":"7.1.0.1"})");
    start_node();
    client->tickerFired();
    EXPECT_EQ(read(node_dir.path() / "etc/config.json"), config_json(1, 100));
    // The heartbeat itself is accepted and listed; only the install is held back by the differing
    // product version.
    EXPECT_EQ(nodes->List().at(0).ProductVersion, "7.1.0.1");
    client->Stop();
    // The first client is gone before version.json changes, and start_node then builds a new one
    // over the corrected file.
    client.reset();

    node_dir.write("etc/version.json", R"({"version":")" + product + "\"}");
    start_node();
    // Overrides the script set by start_node with a program that does not exist, so the restart
    // cannot be launched.
    client->SetRestartCommand({node_dir.file("no/such/sudo"), script});
    client->tickerFired();
    // The tree is in place, but without the restart the install counts as
    // failed and is done again at the next tick.
    EXPECT_EQ(client->InstalledConfig(), (cluster::ConfigVersion{1, 100}));
    EXPECT_EQ(read(node_dir.path() / "etc/config.json"), config_json(2, 200));
}

TEST_F(Cluster, PeersWithoutAClientCertificateAreRefusedAtTheHandshake)
{
    start_master();
    const auto trust = hv_test::certificate_blocks(ca_pem);
    auto server_only = cluster::MakeLeaf(ca, true, {"node", {}, {"node"}});
    auto good = cluster::MakeLeaf(ca, false, {"node", {}, {"node"}});
    cluster::SslClient client({"127.0.0.1", server->BoundPort()}, std::chrono::seconds(5));

    (void)client.Connect(cluster::ClientTlsContext(server_only.value, trust).value);
    // The result of Connect is ignored and the request is checked instead: under TLS 1.3 a client
    // can finish its side of the handshake before it learns that its certificate was refused.
    auto refused = client.Post("management/heartbeat", "{}");
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(nodes->List().empty());

    // This context presents no certificate at all, unlike the previous one, which presents a leaf
    // made for server use.
    auto bare = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    (void)client.Connect(bare);
    EXPECT_TRUE(client.Post("management/heartbeat", "{}").error);

    (void)client.Connect(cluster::ClientTlsContext(good.value, trust).value);
    auto bad_body = client.Post("management/heartbeat", "not json");
    ASSERT_TRUE(bad_body.error);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // message begins with this text.
    EXPECT_EQ(bad_body.error.message().rfind("Error of post status: 500 Internal Server Error, '", 0), 0u);
    EXPECT_TRUE(nodes->List().empty());

    // With the archive removed, the peer is accepted but the download fails on opening the file,
    // and that error text reaches the client inside the 500 answer.
    fs::remove(master_dir.path() / "var/cluster/200-2.zip");
    auto missing = client.Get("management/config");
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error.message().rfind("Error of get status: 500 Internal Server Error, 'open ", 0), 0u)
        << missing.error.message();

    // The node checks the master against the address it dials.
    cluster::SslClient wrong_name({"localhost.invalid", server->BoundPort()}, std::chrono::seconds(2));
    (void)wrong_name.Connect(cluster::ClientTlsContext(good.value, trust).value);
    EXPECT_TRUE(wrong_name.Get("management/config").error);
}

TEST_F(Cluster, DisabledRolesOpenNothing)
{
    // The port is set on purpose: BoundPort must still be 0, because a disabled server starts
    // without an error and does not listen.
    master_dir.write("etc/node/cluster_server.json", R"({"enabled":false,"listen_port":1})");
    auto made = cluster::ManagementServer::NewManagementServer(master_folders, nodes);
    ASSERT_FALSE(made.error);
    EXPECT_FALSE(made.value->Start());
    EXPECT_EQ(made.value->BoundPort(), 0);
    made.value->Stop();

    node_dir.write("etc/node/cluster_client.json", R"({"sync_interval":2})");
    auto node = cluster::ManagementClient::NewManagementClient(node_folders);
    ASSERT_FALSE(node.error);
    // The configured 2 seconds come out as 3.
    EXPECT_EQ(node.value->Interval(), std::chrono::seconds(3));
    EXPECT_FALSE(node.value->Start());
    node.value->Stop();
}

} // namespace
